// KsSslCheckCertificate, KsSslCheckPrivateKey and KsSslCheckRevocationList
// (and their older names) on the test certificate set, through the DLL.
#include "helpers/DllApi.h"
#include "helpers/TestEnv.h"
#include "helpers/TlsCerts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using CheckFn = BOOL(WINAPI*)(LPCWSTR);

struct Check {
    const char* name;   // export name
    const char* alias;  // older name
};
const Check kCertificate = {"KsSslCheckCertificate", "SSLCheckCertificate"};
const Check kPrivateKey = {"KsSslCheckPrivateKey", "SSLCheckPrivateKey"};
const Check kRevocationList = {"KsSslCheckRevocationList", "SSLCheckRevocationList"};

class TlsFileChecks : public ::testing::Test {
protected:
    DllApi& api = DllApi::Get();
    void SetUp() override {
        ASSERT_TRUE(tlscerts::Available()) << "certificate set missing: the tls_certs fixture makes it";
        ASSERT_EQ(api.KsInit(), 0u);
    }
    void TearDown() override { api.KsCleanUp(); }

    // Runs the check under both names; they must agree on result and last error.
    void Expect(const Check& check, const std::wstring& path, BOOL ok, DWORD error) {
        for (const char* name : {check.name, check.alias}) {
            CheckFn fn = reinterpret_cast<CheckFn>(api.Raw(name));
            ASSERT_NE(fn, nullptr) << name;
            SetLastError(0xDEAD);
            BOOL got = fn(path.c_str());
            DWORD err = GetLastError();
            EXPECT_EQ(got, ok) << name;
            EXPECT_EQ(err, ok ? 0u : error) << name << " last error";
        }
    }
};

TEST_F(TlsFileChecks, GoodFilesPass) {
    for (const char* f : {"ca.pem", "server.pem", "server-inter-full.pem", "client.pem"})
        Expect(kCertificate, tlscerts::Path(f), TRUE, 0);
    for (const char* f : {"server.key", "client.key", "ca.key"}) Expect(kPrivateKey, tlscerts::Path(f), TRUE, 0);
    // Expiry is a matter for the handshake, not for the file.
    for (const char* f : {"crl.pem", "crl-expired.pem"}) Expect(kRevocationList, tlscerts::Path(f), TRUE, 0);
}

TEST_F(TlsFileChecks, EmptyPathsAreInvalidData) {
    for (const Check& c : {kCertificate, kPrivateKey, kRevocationList}) Expect(c, L"", FALSE, ERROR_INVALID_DATA);
}

TEST_F(TlsFileChecks, FilesOfTheWrongKindAreInvalidData) {
    struct Case {
        Check check;
        const char* file;
    } cases[] = {
        {kCertificate, "server.key"},   {kCertificate, "garbage.txt"},   {kCertificate, "empty.pem"},
        {kCertificate, "crl.pem"},  // revocation lists only: loads, but holds no certificate
        {kPrivateKey, "server.pem"},    {kPrivateKey, "crl.pem"},        {kPrivateKey, "garbage.txt"},
        {kPrivateKey, "empty.pem"},     {kRevocationList, "server.pem"}, {kRevocationList, "server.key"},
        {kRevocationList, "empty.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.check.name) + " on " + c.file);
        Expect(c.check, tlscerts::Path(c.file), FALSE, ERROR_INVALID_DATA);
    }
}

// A key under a pass phrase cannot be checked without it; there is nobody to ask.
TEST_F(TlsFileChecks, EncryptedKeyFailsWithoutPrompting) {
    DWORD start = GetTickCount();
    Expect(kPrivateKey, tlscerts::Path("server-enc.key"), FALSE, ERROR_INVALID_DATA);
    EXPECT_LT(GetTickCount() - start, 10000u);
}

TEST_F(TlsFileChecks, MissingFilesReportTheFileSystemError) {
    std::wstring missing = tlscerts::Path("no-such-file.pem");
    for (const Check& c : {kCertificate, kPrivateKey, kRevocationList}) Expect(c, missing, FALSE, ERROR_FILE_NOT_FOUND);
}

// The certificate check leaves the last error alone without a path; the
// key and revocation-list checks give the reason.
TEST_F(TlsFileChecks, NullPath) {
    struct Case {
        Check check;
        DWORD error;
    } cases[] = {{kCertificate, 0xDEAD},
                 {kPrivateKey, ERROR_INVALID_PARAMETER},
                 {kRevocationList, ERROR_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        for (const char* name : {c.check.name, c.check.alias}) {
            SetLastError(0xDEAD);
            EXPECT_FALSE(reinterpret_cast<CheckFn>(api.Raw(name))(nullptr)) << name;
            EXPECT_EQ(GetLastError(), c.error) << name;
        }
    }
}

// Names outside the ANSI code page reach the file too.
TEST_F(TlsFileChecks, PathsOutsideTheAnsiCodePage) {
    std::wstring dir = testenv::BinaryDir() + L"\\tls-\x8a3c\x660e\x66f8";
    CreateDirectoryW(dir.c_str(), nullptr);
    struct Case {
        Check check;
        const char* file;
    } cases[] = {{kCertificate, "server.pem"}, {kPrivateKey, "server.key"}, {kRevocationList, "crl.pem"}};
    for (const Case& c : cases) {
        std::wstring copy = dir + L"\\\x00e9-" + std::wstring(c.file, c.file + strlen(c.file));
        ASSERT_TRUE(CopyFileW(tlscerts::Path(c.file).c_str(), copy.c_str(), FALSE));
        Expect(c.check, copy, TRUE, 0);
        DeleteFileW(copy.c_str());
    }
    RemoveDirectoryW(dir.c_str());
}

TEST(TlsFileChecksFrame, BeforeInitTheChecksFailWithDllInitFailed) {
    DllApi& api = DllApi::Get();
    for (const char* name : {"KsSslCheckCertificate", "KsSslCheckPrivateKey", "KsSslCheckRevocationList"}) {
        SetLastError(0);
        EXPECT_FALSE(reinterpret_cast<CheckFn>(api.Raw(name))(tlscerts::Path("server.pem").c_str())) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED)) << name;
    }
}

}  // namespace
