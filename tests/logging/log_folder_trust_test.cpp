// The log folder and its files are private and are never used through what
// someone planted there: links (Unix symlinks in the Wine prefix, which Wine
// reports as reparse points for folders), hard links, and files or folders
// of another owner (a Unix owner other than Wine's user reads as another
// SID). Each case has a folder tree of its own under the common
// application-data folder, so no other test sees it.
//
// Wine enforces no ACL between users and keeps a file's DACL only as Unix
// mode bits: the descriptors are checked as the library hands them to the
// system, and as GetSecurityInfo reads them back (no one but SYSTEM,
// Administrators and the user granted anything).
#include "logging/LogTestFiles.h"
#include "logging/LogTestLogger.h"
#include "logging/MvLogger.h"
#include "logging/MvLoggerBuffer.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <string>
#include <vector>

namespace {

// The Unix path of a path in the prefix, quoted for the shell. Wine knows
// only paths that exist: the rest is appended as it stands.
std::string UnixPath(const std::wstring& path) {
    using Fn = char*(__cdecl*)(const wchar_t*);
    auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!fn) return std::string();
    std::wstring known = path, rest;
    while (!known.empty() && GetFileAttributesW(known.c_str()) == INVALID_FILE_ATTRIBUTES) {
        size_t slash = known.find_last_of(L'\\');
        if (slash == std::wstring::npos) return std::string();
        rest = L"/" + known.substr(slash + 1) + rest;
        known.resize(slash);
    }
    char* unix = fn(known.c_str());
    if (!unix) return std::string();
    std::string out = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    for (wchar_t c : rest) out += static_cast<char>(c);
    return "'" + out + "'";
}

// A Unix shell command run from the Windows side (Wine starts Unix
// programs). Wine's handle of a Unix process tells nothing of its end, so
// the command ends by making a marker file, which is waited for.
void RunUnix(const std::string& command) {
    wchar_t tmp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, tmp);
    const std::wstring marker = std::wstring(tmp) + L"trust-done-" + std::to_wstring(GetCurrentProcessId());
    DeleteFileW(marker.c_str());
    std::string quoted;
    for (char ch : command) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    std::string full = "/bin/sh -c \"" + quoted + "; /usr/bin/touch " + UnixPath(marker) + "\"";
    std::wstring cmd(full.begin(), full.end());
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) << full;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_TRUE(testenv::WaitFor([&] { return logtest::Exists(marker); }, 20000)) << full;
    DeleteFileW(marker.c_str());
}

std::wstring UserSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE buf[512];
    DWORD size = sizeof(buf);
    std::wstring out;
    wchar_t* text = nullptr;
    if (GetTokenInformation(token, TokenUser, buf, size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
        out = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

bool IsLink(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

class LogFolderTrust : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        company = L"MorvaneTrust-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::wstring(test.begin(), test.end());
        wchar_t base[MAX_PATH] = {};
        SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base);
        companyPath = std::wstring(base) + L"\\" + company;
        folder = companyPath + L"\\Kestrel 3\\";
        elsewhere = companyPath + L"-elsewhere\\";
        RemoveAll();
        SHCreateDirectoryExW(nullptr, elsewhere.c_str(), nullptr);
    }
    void TearDown() override { RemoveAll(); }
    void RemoveAll() {
        RunUnix("/bin/rm -rf " + UnixPath(companyPath) + " " + UnixPath(elsewhere.substr(0, elsewhere.size() - 1)));
    }
    logtest::LoggerPtr Make() {
        LoggerSettings s = logtest::SettingsFor(L"trust", key);
        s.companyFolder = company;
        s.queuedWrites = FALSE;  // a line is on disk when the call returns
        return logtest::LoggerPtr(CreateLoggerWithSettings(s));
    }
    // The logger's undated file 0.
    std::wstring File0() const { return folder + L"trust.txt"; }

    logtest::PrivateLevelKey key{L"trust"};
    std::wstring company, companyPath, folder, elsewhere;
};

// Every ACE of a read-back DACL names SYSTEM, Administrators or the user;
// SYSTEM and the user have full control.
void ExpectPrivate(const std::wstring& path) {
    SCOPED_TRACE(logtest::Narrow(path));
    logtest::FileDacl read(path);
    ASSERT_EQ(read.error, 0u);
    ASSERT_NE(read.dacl, nullptr);
    BYTE systemBuf[SECURITY_MAX_SID_SIZE], adminsBuf[SECURITY_MAX_SID_SIZE];
    PSID system = logtest::WellKnown(WinLocalSystemSid, systemBuf);
    PSID admins = logtest::WellKnown(WinBuiltinAdministratorsSid, adminsBuf);
    PSID user = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(UserSid().c_str(), &user));
    ACL_SIZE_INFORMATION info = {};
    ASSERT_TRUE(GetAclInformation(read.dacl, &info, sizeof(info), AclSizeInformation));
    EXPECT_GT(info.AceCount, 0u);
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(read.dacl, i, &ace));
        PSID sid = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
        EXPECT_TRUE(EqualSid(sid, system) || EqualSid(sid, admins) || EqualSid(sid, user)) << "ACE " << i;
    }
    EXPECT_EQ(logtest::Granted(read.dacl, system), static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(logtest::Granted(read.dacl, user), static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    LocalFree(user);
}

TEST_F(LogFolderTrust, FolderAndFilesGetAProtectedDaclForSystemAdministratorsAndTheUser) {
    logtest::LoggerPtr logger = Make();
    ASSERT_TRUE(logger);
    const std::wstring user = UserSid();
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(logger->FileSddl(), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + L")");
    EXPECT_EQ(logger->FolderSddl(), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + L")");
    EXPECT_EQ(logger->FolderRefusal(), L"");
    LogMessage(logger.get(), LOG_ERROR, L"private line");
    logger.reset();
    EXPECT_NE(logtest::ReadText(File0()).find(L"private line"), std::wstring::npos);
    ExpectPrivate(folder.substr(0, folder.size() - 1));
    ExpectPrivate(File0());

    // A file object holds exactly that descriptor, protected from what the folder above would pass on.
    CMvLoggerBuffer file(folder + L"direct", (L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + L")").c_str(), 1 << 20,
                         FALSE, L"");
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(file.SecurityDescriptor(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
}

// The log folder, or the folder above it, planted before the logger: logging
// stays off and says why, nothing reaches the place planted.
TEST_F(LogFolderTrust, APlantedFolderTurnsLoggingOff) {
    struct Case {
        const char* name;
        const char* plant;  // Unix shell words; $F the log folder, $C the one above, $E elsewhere
        const wchar_t* reason;
    } cases[] = {
        {"log folder is a link", "/bin/mkdir -p $C && /bin/ln -s $E $F", L"link"},
        {"folder above is a link", "/bin/ln -s $E $C", L"link"},
        {"log folder is a file", "/bin/mkdir -p $C && /usr/bin/touch $F", L"not a folder"},
        {"log folder of another owner", "/bin/mkdir -p $F && /bin/chown nobody $F", L"owned by"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll();
        SHCreateDirectoryExW(nullptr, elsewhere.c_str(), nullptr);
        std::string plant = c.plant, out;
        for (size_t i = 0; i < plant.size(); ++i) {
            if (plant[i] == '$' && i + 1 < plant.size()) {
                char v = plant[++i];
                out += v == 'F'   ? UnixPath(folder.substr(0, folder.size() - 1))
                       : v == 'C' ? UnixPath(companyPath)
                                  : UnixPath(elsewhere.substr(0, elsewhere.size() - 1));
            } else {
                out += plant[i];
            }
        }
        RunUnix(out);
        logtest::LoggerPtr logger = Make();
        ASSERT_TRUE(logger);
        EXPECT_NE(logger->FolderRefusal().find(c.reason), std::wstring::npos) << logtest::Narrow(logger->FolderRefusal());
        EXPECT_FALSE(logger->IsLevelEnabled(LOG_ERROR)) << "logging is off";
        LogMessage(logger.get(), LOG_ERROR, L"planted line");
        EXPECT_EQ(logger->AddLogFile(L"later", FALSE), -1);
        logger.reset();
        EXPECT_TRUE(logtest::List(elsewhere + L"*").empty()) << "something was written where the link points";
    }
}

// A file planted at a log file's name is not written through; one of our
// own is appended to.
TEST_F(LogFolderTrust, APlantedFileIsNotWrittenThrough) {
    struct Case {
        const char* name;
        const char* plant;  // $P the log file, $E a file elsewhere
        bool used;
    } cases[] = {
        {"own file", "echo own > $P", true},
        {"file of another owner", "echo other > $P && /bin/chown nobody $P", false},
        {"hard link to a file elsewhere", "echo target > $E && /bin/ln $E $P", false},
        {"link to a folder elsewhere", "/bin/ln -s $D $P", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll();
        SHCreateDirectoryExW(nullptr, elsewhere.c_str(), nullptr);
        {
            logtest::LoggerPtr made = Make();  // the folder, made and checked as the logger makes it
            ASSERT_TRUE(made);
            ASSERT_EQ(made->FolderRefusal(), L"");
        }
        std::string plant = c.plant, out;
        for (size_t i = 0; i < plant.size(); ++i) {
            if (plant[i] == '$' && i + 1 < plant.size()) {
                char v = plant[++i];
                out += v == 'P'   ? UnixPath(File0())
                       : v == 'E' ? UnixPath(elsewhere + L"target.txt")
                                  : UnixPath(elsewhere.substr(0, elsewhere.size() - 1));
            } else {
                out += plant[i];
            }
        }
        RunUnix(out);
        const std::vector<BYTE> before = logtest::ReadBytes(File0());
        logtest::LoggerPtr logger = Make();
        ASSERT_TRUE(logger);
        LogMessage(logger.get(), LOG_ERROR, L"line for the file");
        logger.reset();
        const std::vector<BYTE> after = logtest::ReadBytes(File0());
        if (c.used) {
            EXPECT_GT(after.size(), before.size());
        } else {
            EXPECT_EQ(after, before) << "written through";
            EXPECT_TRUE(logtest::List(elsewhere + L"*.txt").size() <= 1u);
            EXPECT_EQ(logtest::ReadText(elsewhere + L"target.txt").find(L"line for the file"), std::wstring::npos);
        }
    }
}

// Renumbering and clean-up rename or delete only regular files of their
// pattern: a link named like a rotated file keeps its name and its target.
TEST_F(LogFolderTrust, RotationAndCleanupLeaveLinksAlone) {
    {
        logtest::LoggerPtr made = Make();
        ASSERT_TRUE(made);
    }
    const std::wstring base = folder + L"host-trust-0-1_2020-01-01-000000";
    const std::wstring link = base + L"(05).txt";
    RunUnix("/bin/ln -s " + UnixPath(elsewhere.substr(0, elsewhere.size() - 1)) + " " + UnixPath(link));
    ASSERT_TRUE(IsLink(link));
    logtest::WriteBytes(base + L"(07).txt", logtest::ToUtf16Le(L"rotated"));
    // More than 90 days old, as the clean-up's first pass goes by.
    RunUnix("/usr/bin/touch -d '200 days ago' " + UnixPath(elsewhere.substr(0, elsewhere.size() - 1)) + " " +
            UnixPath(base + L"(07).txt"));
    logtest::WriteBytes(elsewhere + L"keep.txt", logtest::ToUtf16Le(L"keep"));
    {
        CMvLoggerBuffer file(base, L"", 1 << 20, FALSE, L"");  // renumbers at construction
    }
    EXPECT_TRUE(IsLink(link)) << "the link was renamed";
    EXPECT_FALSE(logtest::Exists(base + L"(01).txt") && IsLink(base + L"(01).txt"));
    logtest::LoggerPtr logger = Make();
    ASSERT_TRUE(logger);
    EXPECT_GE(logger->AddLogFile(L"host", FALSE), 1);  // both clean-up passes run first
    logger.reset();
    EXPECT_TRUE(IsLink(link)) << "the clean-up removed the link";
    EXPECT_FALSE(logtest::Exists(base + L"(01).txt")) << "the old regular file was kept";
    EXPECT_TRUE(logtest::Exists(elsewhere + L"keep.txt"));
}

}  // namespace
