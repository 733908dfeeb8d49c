// CMvLoggerBuffer on real files in the common application-data folder:
// header on new files only, rotation by bytes and renumbering, a file that
// cannot be moved keeps its content, idle close, drain on destruction,
// security.
#include "logging/MvLoggerBuffer.h"
#include "logging/MvLogger.h"
#include "logging/ProtectedFileSddl.h"
#include "logging/LogTestFiles.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using logtest::Exists;
using logtest::ReadText;

const std::wstring kHeader = L"\r\nHEADER LINE\r\n";

ULONGLONG FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) return 0;
    return (static_cast<ULONGLONG>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = logtest::LogFolder();
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        base = folder + L"logfile_test-" + std::wstring(test.begin(), test.end());
        Clean();
    }
    void TearDown() override { Clean(); }
    void Clean() {
        std::wstring name = base.substr(folder.size());
        logtest::DeleteMatching(folder, name + L".txt");
        logtest::DeleteMatching(folder, name + L"(*).txt");
    }
    std::unique_ptr<CMvLoggerBuffer> Make(DWORD maxSize, BOOL queued, const wchar_t* sddl = nullptr) {
        const std::wstring privateSddl = ProtectedFileSddl();
        return std::unique_ptr<CMvLoggerBuffer>(
            new CMvLoggerBuffer(base, sddl ? sddl : privateSddl.c_str(), maxSize, queued, kHeader));
    }
    static void Put(CMvLoggerBuffer& f, const std::wstring& s) {
        f.Append(s.data(), static_cast<DWORD>(s.size() * sizeof(wchar_t)));
    }
    std::wstring Rotated(int n) const {
        wchar_t s[16];
        swprintf(s, 16, L"(%02d).txt", n);
        return base + s;
    }
    std::wstring Current() const { return base + L".txt"; }

    std::wstring folder, base;
};

TEST_F(LogFileTest, FirstPieceCreatesTheFileWithTheHeaderAndAReopenedFileGetsNone) {
    {
        auto f = Make(1 << 20, TRUE);
        EXPECT_FALSE(Exists(Current())) << "files are created lazily";
        Put(*f, L"one\r\n");
        Put(*f, L"two\r\n");
    }
    EXPECT_EQ(logtest::ReadBytes(Current()), logtest::ToUtf16Le(kHeader + L"one\r\ntwo\r\n"));
    {
        auto f = Make(1 << 20, FALSE);
        Put(*f, L"three\r\n");
    }
    EXPECT_EQ(ReadText(Current()), kHeader + L"one\r\ntwo\r\nthree\r\n");
}

TEST_F(LogFileTest, DestructionWritesOutEverythingStillQueued) {
    std::wstring expect = kHeader;
    {
        auto f = Make(1 << 30, TRUE);
        for (int i = 0; i < 20000; ++i) {
            std::wstring line = L"line " + std::to_wstring(i) + L"\r\n";
            Put(*f, line);
            expect += line;
        }
    }
    std::wstring got = ReadText(Current());
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
}

// Ten predecessors on disk: the constructor keeps the newest nine as 01..09;
// each later rotation adds 10 and, from then on, renumbers first. Written
// directly and through the queue (where the writer batches lines). A file
// moves away before the first piece that finds it past its limit: one of
// exactly the limit takes another piece.
TEST_F(LogFileTest, RotationMovesTheFileToTheNextNumberAndKeepsTenPredecessors) {
    const DWORD kLimit = 1000;
    const std::wstring piece = L"p.67;";  // 10 bytes: the header's 30 and 97 of them make 1000
    for (BOOL queued : {FALSE, TRUE}) {
        SCOPED_TRACE(queued ? "queued" : "direct");
        Clean();
        for (int n = 1; n <= 10; ++n) logtest::WriteBytes(Rotated(n), logtest::ToUtf16Le(L"old " + std::to_wstring(n)));
        auto f = Make(kLimit, queued);
        for (int n = 1; n <= 9; ++n) EXPECT_EQ(ReadText(Rotated(n)), L"old " + std::to_wstring(n + 1)) << n;
        EXPECT_FALSE(Exists(Rotated(10)));

        // Header and 98 pieces a file (the 98th finds it at 1000 bytes), the last one shorter.
        ASSERT_EQ(kHeader.size() * 2 + 97 * piece.size() * 2, kLimit);
        std::wstring generation[3];
        for (int g = 0; g < 3; ++g) {
            generation[g] = kHeader;
            for (int i = 0; i < (g < 2 ? 98 : 5); ++i) {
                Put(*f, piece);
                generation[g] += piece;
            }
        }
        f.reset();
        EXPECT_TRUE(ReadText(Current()) == generation[2]) << ReadText(Current()).size();
        EXPECT_TRUE(ReadText(Rotated(10)) == generation[1]) << ReadText(Rotated(10)).size();
        EXPECT_TRUE(ReadText(Rotated(9)) == generation[0]) << ReadText(Rotated(9)).size();
        for (int n = 1; n <= 8; ++n) EXPECT_EQ(ReadText(Rotated(n)), L"old " + std::to_wstring(n + 2)) << n;
        EXPECT_FALSE(Exists(Rotated(11)));
    }
}

// Pieces of 256 KiB (the size of the dump's write blocks) at the library's
// 50 MiB: the file moves away at the first piece past the limit, written
// directly (as the dump writes) and through the queue (as the log does).
TEST_F(LogFileTest, BigPiecesRotateAtTheLimit) {
    const DWORD kLimit = 52428800;
    const std::wstring block(128 * 1024, L'x');
    const ULONGLONG header = kHeader.size() * 2, blockBytes = block.size() * 2;
    // The 201st block finds the header and 200 blocks, 30 bytes past the limit.
    const int kBlocksBefore = static_cast<int>((kLimit - header) / blockBytes) + 1;
    ASSERT_EQ(kBlocksBefore, 200);
    for (BOOL queued : {FALSE, TRUE}) {
        SCOPED_TRACE(queued ? "queued" : "direct");
        Clean();
        {
            auto f = Make(kLimit, queued);
            for (int i = 0; i < kBlocksBefore + 3; ++i) Put(*f, block);
        }
        EXPECT_EQ(FileSize(Rotated(1)), header + kBlocksBefore * blockBytes);
        EXPECT_EQ(FileSize(Current()), header + 3 * blockBytes);
        EXPECT_FALSE(Exists(Rotated(2)));
    }
}

// A file that cannot be moved at its limit keeps its content and grows on;
// the move is tried again once it grew by another kRotateRetryBytes, not
// before every piece.
TEST_F(LogFileTest, AFileThatCannotBeMovedKeepsItsContentAndRotatesLater) {
    auto f = Make(100, FALSE);
    const std::wstring a(60, L'a'), c(1000, L'c');
    std::wstring expect = kHeader + a;
    Put(*f, a);  // 150 bytes: past the limit
    // Another program holds the file without delete sharing: it cannot be moved.
    HANDLE other = CreateFileW(Current().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    Put(*f, L"b");
    expect += L"b";
    EXPECT_FALSE(Exists(Rotated(1)));
    std::wstring kept = ReadText(Current());
    EXPECT_EQ(kept.size(), expect.size());
    EXPECT_TRUE(kept == expect) << "the unmoved file was emptied or rewritten";
    CloseHandle(other);

    // Tried again once past 150 + kRotateRetryBytes: 152 + 33 x 2000 bytes are.
    ASSERT_EQ(static_cast<DWORD>(CMvLoggerBuffer::kRotateRetryBytes), 65536u);
    for (int i = 0; i < 33; ++i) {
        Put(*f, c);
        expect += c;
    }
    EXPECT_FALSE(Exists(Rotated(1))) << "tried again too soon";
    Put(*f, L"d");
    f.reset();
    EXPECT_TRUE(ReadText(Rotated(1)) == expect);
    EXPECT_EQ(ReadText(Current()), kHeader + L"d");
}

TEST_F(LogFileTest, IdleCloseLetsAnotherProgramMoveTheFile) {
    auto f = Make(1 << 20, TRUE);
    Put(*f, L"before\r\n");
    std::wstring moved = base + L"-moved.txt";
    DeleteFileW(moved.c_str());
    ASSERT_TRUE(testenv::WaitFor([&] { return Exists(Current()); }, 5000));
    f->CloseIfIdle();  // written just now: stays open
    EXPECT_FALSE(MoveFileW(Current().c_str(), moved.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    Sleep(CMvLoggerBuffer::kIdleCloseMs + 300);
    f->CloseIfIdle();
    ASSERT_TRUE(MoveFileW(Current().c_str(), moved.c_str())) << "error " << GetLastError();
    Put(*f, L"after\r\n");
    f.reset();
    EXPECT_EQ(ReadText(moved), kHeader + L"before\r\n");
    EXPECT_EQ(ReadText(Current()), kHeader + L"after\r\n") << "recreated with the header";
    DeleteFileW(moved.c_str());
}

// Wine keeps no DACL of its own for a file (it folds it into Unix mode bits),
// so the read-back shows which principals got read access at all; the exact
// DACL is that of the descriptor the file object creates files with.
TEST_F(LogFileTest, FilesAreCreatedWithTheRestrictedDescriptor) {
    BYTE worldBuf[SECURITY_MAX_SID_SIZE], authBuf[SECURITY_MAX_SID_SIZE], usersBuf[SECURITY_MAX_SID_SIZE];
    BYTE systemBuf[SECURITY_MAX_SID_SIZE], adminsBuf[SECURITY_MAX_SID_SIZE];
    PSID world = logtest::WellKnown(WinWorldSid, worldBuf), auth = logtest::WellKnown(WinAuthenticatedUserSid, authBuf);
    PSID users = logtest::WellKnown(WinBuiltinUsersSid, usersBuf);
    PSID system = logtest::WellKnown(WinLocalSystemSid, systemBuf);
    PSID admins = logtest::WellKnown(WinBuiltinAdministratorsSid, adminsBuf);

    auto f = Make(1 << 20, FALSE);
    BOOL present = FALSE, defaulted = FALSE;
    PACL applied = nullptr;
    ASSERT_NE(f->SecurityDescriptor(), nullptr);
    ASSERT_TRUE(GetSecurityDescriptorDacl(f->SecurityDescriptor(), &present, &applied, &defaulted));
    ASSERT_TRUE(present);
    ACL_SIZE_INFORMATION info = {};
    GetAclInformation(applied, &info, sizeof(info), AclSizeInformation);
    EXPECT_EQ(info.AceCount, 3u);
    const ACCESS_MASK all = FILE_ALL_ACCESS;
    EXPECT_EQ(logtest::Granted(applied, system), all);
    EXPECT_EQ(logtest::Granted(applied, admins), all);
    EXPECT_EQ(logtest::Granted(applied, auth), 0u);
    EXPECT_EQ(logtest::Granted(applied, users), 0u);
    EXPECT_EQ(logtest::Granted(applied, world), 0u);

    Put(*f, L"secret\r\n");
    f.reset();
    logtest::FileDacl restricted(Current());
    ASSERT_EQ(restricted.error, 0u);
    for (PSID sid : {world, auth, users})
        EXPECT_EQ(logtest::Granted(restricted.dacl, sid) & FILE_READ_DATA, 0u) << "a broad group may read the log";

    // The same read-back on a file made with the open descriptor does show
    // Everyone's read access, so the check above is not vacuous.
    Clean();
    auto open = Make(1 << 20, FALSE, CMvLogger::kOpenSddl);
    Put(*open, L"public\r\n");
    open.reset();
    logtest::FileDacl everyone(Current());
    ASSERT_EQ(everyone.error, 0u);
    EXPECT_NE(logtest::Granted(everyone.dacl, world) & FILE_READ_DATA, 0u);
}

}  // namespace
