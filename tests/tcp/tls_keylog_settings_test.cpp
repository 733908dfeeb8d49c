// What turns the TLS key log on: the value "SslKeyLogFile" under a key of the
// test's own. Only a full path in a string turns it on; then new contexts get
// the callback, which appends whole lines to a file made with the protected
// descriptor (SYSTEM, Administrators and the process user, nothing inherited).
// Otherwise, and after the stop, contexts get no callback at all.
#include "common/OwnedHandle.h"
#include "common/OwnedRegKey.h"
#include "helpers/SessionLogCapture.h"
#include "helpers/TestEnv.h"
#include "logging/LogTestFiles.h"
#include "logging/ProtectedFileSddl.h"
#include "tcp/SslInternal.h"
#include "tcp/SslKeyLog.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace {

const wchar_t kValue[] = L"SslKeyLogFile";

class KeyLogSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ssltls::InitLibrary());
        keyPath = L"Software\\mvksapi-keylog-test-" + std::to_wstring(GetCurrentProcessId());
        HKEY raw = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw,
                                  nullptr),
                  ERROR_SUCCESS);
        key.reset(raw);
        file = testenv::BinaryDir() + L"\\keylog-test-" + std::to_wstring(GetCurrentProcessId()) + L".log";
        DeleteFileW(file.c_str());
    }
    void TearDown() override {
        SslKeyLogStop();
        key.reset();
        RegDeleteKeyW(HKEY_CURRENT_USER, keyPath.c_str());
        DeleteFileW(file.c_str());
    }
    void SetString(const std::wstring& text) {
        ASSERT_EQ(RegSetValueExW(key.get(), kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    // The callback a context made now gets.
    static SSL_CTX_keylog_cb_func CallbackOfNewContext() {
        ssltls::OwnedSslCtx ctx(ssltls::NewContext());
        EXPECT_TRUE(ctx.valid());
        return ctx.valid() ? SSL_CTX_get_keylog_callback(ctx.get()) : nullptr;
    }
    std::string FileText() const {
        OwnedHandle h(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
        if (!h.valid()) return "<none>";
        char buf[4096];
        DWORD got = 0;
        ReadFile(h.get(), buf, sizeof buf, &got, nullptr);
        return std::string(buf, got);
    }

    std::wstring keyPath;
    OwnedRegKey key;
    std::wstring file;
};

TEST_F(KeyLogSettings, OnlyAFullPathInAStringTurnsItOn) {
    struct Case {
        const char* what;
        int kind;  // 0 absent, 1 string, 2 DWORD
        std::wstring text;
    } cases[] = {
        {"absent", 0, L""},
        {"empty", 1, L""},
        {"relative", 1, L"keys.log"},
        {"drive-relative", 1, L"C:keys.log"},
        {"rooted without a drive", 1, L"\\keys.log"},
        {"a number", 2, L""},
        {"longer than 1023 characters", 1, L"C:\\" + std::wstring(1021, L'k')},
    };
    // A value that is not a string, or too long for one, is logged as such.
    SessionLogCapture capture;
    const bool logsReachLoggers = capture.ReachesLoggers();
    struct LoggerSwap {
        IMvLogger* const before = g_pLogger;
        explicit LoggerSwap(IMvLogger* l) { g_pLogger = l; }
        ~LoggerSwap() { g_pLogger = before; }
    } swap(&capture);
    const std::wstring notAPath = L"CSslLayer::KeyLog: SslKeyLogFile under HKLM\\" + keyPath +
                                  L" is not a path (a string of at most 1023 characters); no TLS keys are written. "
                                  L"dwLastError=0";
    for (const Case& c : cases) {
        RegDeleteValueW(key.get(), kValue);
        if (c.kind == 1) SetString(c.text);
        if (c.kind == 2) {
            DWORD one = 1;
            ASSERT_EQ(RegSetValueExW(key.get(), kValue, 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one),
                      ERROR_SUCCESS);
        }
        const size_t loggedBefore = capture.Count(LOG_ERROR, notAPath);
        SslKeyLogStart(HKEY_CURRENT_USER, keyPath.c_str());
        EXPECT_STREQ(SslKeyLogPath(), L"") << c.what;
        EXPECT_EQ(CallbackOfNewContext(), nullptr) << c.what << ": a context got the key-log callback";
        const bool logged = capture.Count(LOG_ERROR, notAPath) > loggedBefore;
        if (logsReachLoggers) {
            EXPECT_EQ(logged, c.kind == 2 || c.text.size() > 1023) << c.what;
        }
    }
    EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES) << "a key file without a path";

    // One character fewer than the row above is the longest path taken.
    const std::wstring longest = L"C:\\" + std::wstring(1020, L'k');
    SetString(longest);
    SslKeyLogStart(HKEY_CURRENT_USER, keyPath.c_str());
    EXPECT_EQ(std::wstring(SslKeyLogPath()), longest) << "a full path of 1023 characters";
    EXPECT_NE(CallbackOfNewContext(), nullptr);
}

TEST_F(KeyLogSettings, AppendsWholeLinesToAProtectedFile) {
    SetString(file);
    SslKeyLogStart(HKEY_CURRENT_USER, keyPath.c_str());
    EXPECT_EQ(std::wstring(SslKeyLogPath()), file);
    SSL_CTX_keylog_cb_func cb = CallbackOfNewContext();
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES) << "the file is made by the first line";
    cb(nullptr, "CLIENT_RANDOM 00 11");
    cb(nullptr, "CLIENT_TRAFFIC_SECRET_0 22 33");
    EXPECT_EQ(FileText(), "CLIENT_RANDOM 00 11\nCLIENT_TRAFFIC_SECRET_0 22 33\n");

    // Wine keeps a file's DACL only as far as its mode bits hold one, so the
    // file shows what is left of it: no broad group may read the keys.
    logtest::FileDacl dacl(file);
    ASSERT_EQ(dacl.error, 0u);
    BYTE world[SECURITY_MAX_SID_SIZE], users[SECURITY_MAX_SID_SIZE], auth[SECURITY_MAX_SID_SIZE];
    for (PSID other : {logtest::WellKnown(WinWorldSid, world), logtest::WellKnown(WinBuiltinUsersSid, users),
                       logtest::WellKnown(WinAuthenticatedUserSid, auth)})
        EXPECT_EQ(logtest::Granted(dacl.dacl, other) & FILE_READ_DATA, 0u) << "a broad group may read the keys";

    // Stopped: new contexts get nothing, and a callback left with an old one writes nothing.
    SslKeyLogStop();
    EXPECT_EQ(CallbackOfNewContext(), nullptr);
    cb(nullptr, "CLIENT_RANDOM 44 55");
    EXPECT_EQ(FileText(), "CLIENT_RANDOM 00 11\nCLIENT_TRAFFIC_SECRET_0 22 33\n");
}

// The descriptor a key file is made with: protected, full control for
// SYSTEM, the Administrators and the process user, and for nobody else.
TEST(ProtectedFileSddl, SystemAdministratorsAndTheProcessUserOnly) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(ProtectedFileSddl().c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
    struct Freed {
        PSECURITY_DESCRIPTOR sd;
        ~Freed() { LocalFree(sd); }
    } freed{sd};
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the DACL would take what the folder passes on";
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl);
    ACL_SIZE_INFORMATION info = {};
    ASSERT_TRUE(GetAclInformation(dacl, &info, sizeof info, AclSizeInformation));
    EXPECT_EQ(info.AceCount, 3u);

    HANDLE rawToken = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken));
    OwnedHandle token(rawToken);
    std::vector<BYTE> user(256);
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    BYTE sy[SECURITY_MAX_SID_SIZE], ba[SECURITY_MAX_SID_SIZE], world[SECURITY_MAX_SID_SIZE],
        users[SECURITY_MAX_SID_SIZE], auth[SECURITY_MAX_SID_SIZE];
    for (PSID full : {logtest::WellKnown(WinLocalSystemSid, sy), logtest::WellKnown(WinBuiltinAdministratorsSid, ba),
                      reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid})
        EXPECT_EQ(logtest::Granted(dacl, full), static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    for (PSID other : {logtest::WellKnown(WinWorldSid, world), logtest::WellKnown(WinBuiltinUsersSid, users),
                       logtest::WellKnown(WinAuthenticatedUserSid, auth)})
        EXPECT_EQ(logtest::Granted(dacl, other), 0u);
}

}  // namespace
