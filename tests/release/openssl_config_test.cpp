// The library reads no OpenSSL configuration. OpenSSL looks for openssl.cnf
// in a folder fixed when it was built ("\var\cache\mvksapi-deps\...\ssl" on
// the current drive, which any user can create on a Windows machine) and
// where OPENSSL_CONF points; such a file can load an engine DLL into the
// host. Here OPENSSL_CONF names a file that caps TLS at 1.2: a session
// between two connections of the library must still negotiate TLS 1.3.
#include "helpers/DllApi.h"
#include "helpers/TlsCerts.h"
#include "helpers/TlsDll.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::wstring WriteConfig() {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    std::wstring path = std::wstring(folder) + L"mvksapi-openssl-" + std::to_wstring(GetCurrentProcessId()) + L".cnf";
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr) return std::wstring();
    std::fputs("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = capped\n"
               "[capped]\nMaxProtocol = TLSv1.2\n", f);
    std::fclose(f);
    return path;
}

TEST(OpenSslConfiguration, AFileNamedByOpensslConfIsNotRead) {
    ASSERT_TRUE(tlscerts::Available()) << "the tls_certs fixture did not run";
    std::wstring config = WriteConfig();
    ASSERT_FALSE(config.empty());
    // Both the process environment and the C runtime's copy, whichever OpenSSL asks.
    SetEnvironmentVariableW(L"OPENSSL_CONF", config.c_str());
    _wputenv((L"OPENSSL_CONF=" + config).c_str());

    DllApi& api = DllApi::Get();
    ASSERT_EQ(api.KsInit(), 0u);
    {
        TlsDllListener listener;
        ASSERT_TRUE(listener.Listen());
        KSHANDLE connector = 0, accepted = 0;
        ASSERT_TRUE(listener.ConnectPair(&connector, &accepted));
        SslParameters client = tlscerts::Client(nullptr);
        SslParameters server = tlscerts::Server();
        TlsEnableResult r = EnableBoth(connector, &client, accepted, &server);
        ASSERT_TRUE(r.first && r.second);
        static SslVersionInfo info;
        ASSERT_TRUE(api.KsSslGetVersion(connector, &info));
        EXPECT_STREQ(info.szProtocol, L"TLSv1.3") << "the configuration file was read";
        api.KsCloseConnection(connector);
        api.KsCloseConnection(accepted);
    }
    api.KsCleanUp();
    DeleteFileW(config.c_str());
}

}  // namespace
