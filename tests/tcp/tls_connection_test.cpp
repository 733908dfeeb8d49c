// TLS on TCP connections through the exports: the DLL against itself and
// against Linux openssl s_server and s_client, roles, verification, the
// names and versions reported, and the exports' handling of other handles.
#include "helpers/DllApi.h"
#include "helpers/TestEnv.h"
#include "helpers/TlsCerts.h"
#include "helpers/TlsDll.h"
#include "helpers/TlsPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using tlscerts::Client;
using tlscerts::Server;

// Paths for the openssl command line, which runs on Linux and needs Unix paths; the records from
// Client and Server take bare file names instead.
std::string Cert(const char* f) { return tlscerts::UnixPath(f); }

// Put in the thread's last error before a call; finding it unchanged afterwards shows that the
// call did not set one.
const DWORD kMarker = kLastErrorMarker;

// Gives each test an initialised library and a listening listener. The fixture owns connector and
// accepted: a nonzero handle is closed in TearDown, so a test that closes one itself must set it
// back to 0. Handles a test keeps in local variables are its own to close.
class TlsConnection : public ::testing::Test {
protected:
    DllApi& api = DllApi::Get();
    TlsDllListener listener;
    KSHANDLE connector = 0, accepted = 0;

    // A failed assertion here skips the test body, but TearDown still runs; both handles are then
    // still 0, so it goes straight to KsCleanUp.
    void SetUp() override {
        ASSERT_TRUE(tlscerts::Available()) << "certificate set missing: the tls_certs fixture makes it";
        ASSERT_EQ(api.KsInit(), 0u);
        ASSERT_TRUE(listener.Listen());
    }
    // Connections are closed while the library is still initialised. The listener is a member, so
    // its destructor runs after this, when KsCleanUp has already been called.
    void TearDown() override {
        if (connector) api.KsCloseConnection(connector);
        if (accepted) api.KsCloseConnection(accepted);
        api.KsCleanUp();
    }

    // Fills the fixture's own handles, so TearDown closes both ends.
    void Pair() { ASSERT_TRUE(listener.ConnectPair(&connector, &accepted)); }

    // The peer certificate's name as KsSslGetPeerCertificateCN reports it, and the size it asks for.
    std::wstring PeerName(KSHANDLE h, DWORD* size) {
        *size = 0;
        // Set once for both calls below: the size query with no buffer and the real read must each
        // leave it in place.
        SetLastError(kMarker);
        EXPECT_TRUE(api.KsSslGetPeerCertificateCN(h, nullptr, 0, size));
        WCHAR buf[64] = {};
        DWORD again = 0;
        // A visible placeholder rather than an empty string, so a failed comparison shows that the
        // call failed and not that the name was empty.
        if (!api.KsSslGetPeerCertificateCN(h, buf, 64, &again)) return L"<none>";
        EXPECT_EQ(again, *size);
        EXPECT_EQ(GetLastError(), kMarker) << "the TLS exports leave the last error alone";
        return buf;
    }
};

TEST_F(TlsConnection, DllAgainstItselfWithMutualAuthentication) {
    Pair();
    SslParameters server = Server("server.pem", "server.key", "ca.pem", true, "crl.pem");
    SslParameters client = Client("ca.pem", true, "client.pem", "client.key");
    // Each side's KsSslEnable waits for the other's handshake messages, so the two calls have to
    // overlap; calling one after the other on this thread would block in the first. In the result,
    // first is the connector and second the accepted end.
    TlsEnableResult r = EnableBoth(connector, &client, accepted, &server);
    ASSERT_TRUE(r.first);
    ASSERT_TRUE(r.second);
    EXPECT_EQ(r.firstError, kLastErrorMarker) << "KsSslEnable leaves the last error alone";
    EXPECT_EQ(r.secondError, kLastErrorMarker);

    ASSERT_TRUE(DllWriteAll(connector, "to the server\n"));
    EXPECT_EQ(DllReadUntil(accepted, "\n"), "to the server\n");
    ASSERT_TRUE(DllWriteAll(accepted, "to the client\n"));
    EXPECT_EQ(DllReadUntil(connector, "\n"), "to the client\n");

    DWORD size = 0;
    // Each end reports the other's certificate. The size is in bytes with the terminator:
    // "kclient" is 7 characters, so (7 + 1) * 2 = 16, and "localhost" is 9, so (9 + 1) * 2 = 20.
    EXPECT_EQ(PeerName(accepted, &size), L"kclient");
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(PeerName(connector, &size), L"localhost");
    EXPECT_EQ(size, 20u);

    // A client that presents a certificate stops at TLS 1.2, where the
    // handshake carries the server's verdict on it.
    SslVersionInfo info;
    for (KSHANDLE h : {connector, accepted}) {
        // Overwrites what the previous pass left. Without it the second handle could pass on the
        // connector's values even if the call wrote nothing.
        memset(&info, 0xCC, sizeof(info));
        SetLastError(kMarker);
        ASSERT_TRUE(api.KsSslGetVersion(h, &info));
        EXPECT_EQ(GetLastError(), kMarker);
        EXPECT_EQ(info.bActive, 1u);
        EXPECT_STREQ(info.szProtocol, L"TLSv1.2");
        EXPECT_STREQ(info.szCipherVersion, L"TLSv1.2");
        EXPECT_STREQ(info.szCipherName, L"ECDHE-ECDSA-AES256-GCM-SHA384");
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the description is left open.
        EXPECT_EQ(std::wstring(info.szCipherDescription).rfind(L"ECDHE-ECDSA-AES256-GCM-SHA384", 0), 0u)
            << info.szCipherDescription;
    }

    // Enabling again changes nothing and does not wait for the peer.
    DWORD start = GetTickCount();
    // The accepted end is not in KsSslEnable now, so a second handshake would wait for an answer
    // that never comes. The short time shows that none was started.
    EXPECT_TRUE(api.KsSslEnable(connector, &client));
    EXPECT_LT(GetTickCount() - start, 100u);
    ASSERT_TRUE(DllWriteAll(connector, "still TLS\n"));
    EXPECT_EQ(DllReadUntil(accepted, "\n"), "still TLS\n");

    // Both ends back to plain TCP: the stream goes on without TLS.
    api.KsSslDisable(connector);
    // Both ends must switch before either writes again: an end still in TLS would take the other's
    // plain text for a broken record.
    api.KsSslDisable(accepted);
    EXPECT_FALSE(api.KsSslGetVersion(connector, &info));
    // The record still holds bActive 1 from the loop above, so 0 here shows that the failing call
    // writes it too.
    EXPECT_EQ(info.bActive, 0u);
    EXPECT_FALSE(api.KsSslGetPeerCertificateCN(connector, nullptr, 0, &size));
    ASSERT_TRUE(DllWriteAll(connector, "plain again\n"));
    EXPECT_EQ(DllReadUntil(accepted, "\n"), "plain again\n");
}

// bReverseRole: the connector takes the server's part, the accepted end the client's.
TEST_F(TlsConnection, ReversedRoles) {
    Pair();
    SslParameters server = Server();
    // The flag is set in both records, because each end decides its role alone. With one flag
    // missing, both ends would play the same part and no handshake could finish.
    server.bReverseRole = 1;
    SslParameters client = Client("ca.pem", true);
    client.bReverseRole = 1;
    TlsEnableResult r = EnableBoth(connector, &server, accepted, &client);
    ASSERT_TRUE(r.first);
    ASSERT_TRUE(r.second);
    DWORD size = 0;
    // The accepted end is the TLS client here, so it is the one that holds the server's name.
    EXPECT_EQ(PeerName(accepted, &size), L"localhost");
    ASSERT_TRUE(DllWriteAll(accepted, "reversed\n"));
    EXPECT_EQ(DllReadUntil(connector, "\n"), "reversed\n");
    // Without a client certificate the session is TLS 1.3.
    SslVersionInfo info;
    ASSERT_TRUE(api.KsSslGetVersion(accepted, &info));
    EXPECT_STREQ(info.szProtocol, L"TLSv1.3");
    EXPECT_STREQ(info.szCipherName, L"TLS_AES_256_GCM_SHA384");
}

// Without a record a connector is a client that verifies nothing; the other
// ends refuse, before anything is sent, and the stream stays plain TCP.
TEST_F(TlsConnection, NullRecordServesOnlyAConnectorAndAFailedSwitchLeavesThePlainStream) {
    TlsPeer peer;
    // The connector passes no record and so checks nothing, which is why no CA for this
    // certificate is given to it.
    unsigned short port = peer.StartServer({"-cert", Cert("server-far.pem"), "-key", Cert("server-far.key")});
    ASSERT_NE(port, 0) << peer.Describe();
    // Kept in a local, because Pair below fills the connector field with another connection.
    KSHANDLE h = TlsDllListener::ConnectTo(port);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(api.KsSslEnable(h, nullptr)) << peer.Describe();
    ASSERT_TRUE(DllWriteAll(h, "abc\n"));
    // The openssl server answers a line with its characters reversed, so "cba" proves that the
    // data was decrypted there and encrypted again on the way back.
    EXPECT_EQ(DllReadUntil(h, "\n"), "cba\n");
    DWORD size = 0;
    EXPECT_FALSE(api.KsSslGetPeerCertificateCN(h, nullptr, 0, &size)) << "nothing verified, no name kept";
    api.KsCloseConnection(h);

    Pair();
    EXPECT_FALSE(api.KsSslEnable(accepted, nullptr));
    SslParameters reversed = tlscerts::Empty();
    reversed.bReverseRole = 1;  // a connector as server needs an identity
    EXPECT_FALSE(api.KsSslEnable(connector, &reversed));
    // Had a refused switch sent any handshake bytes, they would arrive ahead of this text and the
    // exact comparison would fail. Both directions are tried, since both ends were refused.
    ASSERT_TRUE(DllWriteAll(connector, "plain from the connector\n"));
    EXPECT_EQ(DllReadUntil(accepted, "\n"), "plain from the connector\n");
    ASSERT_TRUE(DllWriteAll(accepted, "plain from the accepted end\n"));
    EXPECT_EQ(DllReadUntil(connector, "\n"), "plain from the accepted end\n");
}

TEST_F(TlsConnection, DllClientAgainstOpensslServer) {
    TlsPeer peer;
    // With the capital -Verify, s_server demands a client certificate; -verify would merely ask
    // for one.
    unsigned short port = peer.StartServer(
        {"-cert", Cert("server.pem"), "-key", Cert("server.key"), "-Verify", "1", "-CAfile", Cert("ca.pem")});
    ASSERT_NE(port, 0) << peer.Describe();
    connector = TlsDllListener::ConnectTo(port);
    ASSERT_NE(connector, 0u);
    SslParameters client = Client("ca.pem", true, "client.pem", "client.key");
    ASSERT_TRUE(api.KsSslEnable(connector, &client)) << peer.Describe();
    ASSERT_TRUE(DllWriteAll(connector, "hello from the dll\n"));
    EXPECT_EQ(DllReadUntil(connector, "\n"), "lld eht morf olleh\n") << peer.Describe();
    SslVersionInfo info;
    ASSERT_TRUE(api.KsSslGetVersion(connector, &info));
    EXPECT_STREQ(info.szProtocol, L"TLSv1.2") << "a client with a certificate";
    // Closed by hand so that the server sees the end of the connection and can exit. Its output is
    // searched after the exit, when it is complete.
    api.KsCloseConnection(connector);
    connector = 0;
    ASSERT_TRUE(peer.WaitExit(15000)) << peer.Describe();
    EXPECT_NE(peer.Stderr().find("CN = kclient"), std::string::npos) << peer.Describe();
}

TEST_F(TlsConnection, DllServerAgainstOpensslClient) {
    TlsPeer peer;
    ASSERT_TRUE(peer.Start({"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.Port()), "-quiet",
                            "-CAfile", Cert("ca.pem"), "-verify_return_error", "-verify_hostname", "localhost",
                            "-cert", Cert("client.pem"), "-key", Cert("client.key")},
                           "hello from s_client\n"));
    accepted = api.KsGetConnectionHandle(listener.Handle());
    ASSERT_NE(accepted, 0u);
    SslParameters server = Server("server.pem", "server.key", "ca.pem", true, "crl.pem");
    ASSERT_TRUE(api.KsSslEnable(accepted, &server)) << peer.Describe();
    EXPECT_EQ(DllReadUntil(accepted, "\n"), "hello from s_client\n");
    ASSERT_TRUE(DllWriteAll(accepted, "hello from the dll\n"));
    DWORD size = 0;
    EXPECT_EQ(PeerName(accepted, &size), L"kclient");
    Sleep(200);
    api.KsCloseConnection(accepted);
    accepted = 0;
    int rc = -1;
    ASSERT_TRUE(peer.WaitExit(15000, &rc)) << peer.Describe();
    EXPECT_NE(peer.Stdout().find("hello from the dll"), std::string::npos) << peer.Describe();
    // The close sent close_notify: a clean end for the peer.
    EXPECT_EQ(rc, 0) << peer.Describe();
    EXPECT_EQ(peer.Stderr().find("unexpected eof"), std::string::npos) << peer.Describe();
}

// A connection made from a record that KsResolveAddressW filled from a host
// name was dialled by that name: it goes out as SNI and the certificate must
// name it. A record made from an address, or filled by the host itself
// (here a copy of the library's), was dialled by address.
TEST_F(TlsConnection, HostCheckFollowsTheNameTheRecordWasResolvedFrom) {
    struct Case {
        const wchar_t* text;
        bool hostsCopy;
        const char* cert;
        bool accepted;
        bool sni;
    } cases[] = {
        {L"localhost", false, "server", true, true},
        {L"localhost", false, "server-ipsan", false, true},  // IP:127.0.0.1 names no host
        {L"127.0.0.1", false, "server-ipsan", true, false},
        {L"localhost", true, "server-ipsan", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + (c.hostsCopy ? ", the host's copy of the record" : ""));
        TlsPeer peer;
        std::string cert = std::string(c.cert) + ".pem", key = std::string(c.cert) + ".key";
        unsigned short port = peer.StartServer({"-cert", Cert(cert.c_str()), "-key", Cert(key.c_str()), "-trace"});
        ASSERT_NE(port, 0) << peer.Describe();
        ProtocolParameter* record = nullptr;
        ASSERT_TRUE(api.KsResolveAddressW(KS_PROTOCOL_TCP, c.text, port, &record));
        ProtocolParameter copy = *record;
        KSHANDLE h = TlsDllListener::ConnectRecord(c.hostsCopy ? &copy : record);
        api.KsFreeProtocolParameter(record);
        ASSERT_NE(h, 0u);
        connector = h;
        SslParameters client = Client("ca.pem", true);
        EXPECT_EQ(api.KsSslEnable(h, &client) != FALSE, c.accepted) << peer.Describe();
        api.KsCloseConnection(h);
        connector = 0;
        ASSERT_TRUE(peer.WaitExit(15000)) << peer.Describe();
        const std::string out = peer.Stdout();
        ASSERT_NE(out.find("ClientHello"), std::string::npos) << peer.Describe();
        EXPECT_EQ(out.find("extension_type=server_name") != std::string::npos, c.sni) << peer.Describe();
    }
}

// The peer's socket ends without close_notify (the peer is killed): the
// read fails with ERROR_CONNECTION_ABORTED instead of a clean end.
TEST_F(TlsConnection, AStreamCutWithoutCloseNotifyFailsTheRead) {
    TlsPeer peer;
    unsigned short port = peer.StartServer({"-cert", Cert("server.pem"), "-key", Cert("server.key")});
    ASSERT_NE(port, 0) << peer.Describe();
    connector = TlsDllListener::ConnectTo(port);
    ASSERT_NE(connector, 0u);
    SslParameters client = Client("ca.pem", true);
    ASSERT_TRUE(api.KsSslEnable(connector, &client)) << peer.Describe();
    ASSERT_TRUE(DllWriteAll(connector, "cut\n"));
    EXPECT_EQ(DllReadUntil(connector, "\n"), "tuc\n") << peer.Describe();
    peer.Stop();
    char buf[64];
    DWORD n = sizeof(buf);
    BOOL ok = TRUE;
    DWORD err = 0;
    testenv::WaitFor([&] {
        n = sizeof(buf);
        ok = DllTimedRead(connector, buf, &n, 100);
        err = GetLastError();
        return ok || err != ERROR_TIMEOUT;
    }, 10000);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_CONNECTION_ABORTED));
    // The session is gone: what follows fails as after any broken session.
    n = sizeof(buf);
    EXPECT_FALSE(DllTimedRead(connector, buf, &n, 100));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONNECTION_INVALID));
}

TEST_F(TlsConnection, RefusedPeersMakeSslEnableFalseAndLeaveTheLastError) {
    {
        SCOPED_TRACE("s_client without a certificate, server with mutual authentication");
        TlsPeer peer;
        ASSERT_TRUE(peer.Start({"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.Port()), "-quiet"}));
        KSHANDLE h = api.KsGetConnectionHandle(listener.Handle());
        ASSERT_NE(h, 0u);
        // Mutual authentication is asked for without a revocation list, so the missing client
        // certificate is what gets the peer refused.
        SslParameters server = Server("server.pem", "server.key", "ca.pem", true);
        SetLastError(kMarker);
        EXPECT_FALSE(api.KsSslEnable(h, &server));
        // The call fails, yet the last error stays: a refusal is told by the result alone. A
        // handshake that runs out of time differs and sets ERROR_TIMEOUT, as
        // HandshakeTimeLimitEndsSilentAndStalledPeers checks.
        EXPECT_EQ(GetLastError(), kMarker);
        SslVersionInfo info;
        EXPECT_FALSE(api.KsSslGetVersion(h, &info));
        EXPECT_EQ(info.bActive, 0u);
        api.KsCloseConnection(h);
    }
    {
        SCOPED_TRACE("s_server outside the client's CA");
        TlsPeer peer;
        unsigned short port = peer.StartServer({"-cert", Cert("server.pem"), "-key", Cert("server.key")});
        ASSERT_NE(port, 0) << peer.Describe();
        KSHANDLE h = TlsDllListener::ConnectTo(port);
        ASSERT_NE(h, 0u);
        // Here the DLL is the side that refuses: the server's certificate does not lead to the one
        // CA this client trusts.
        SslParameters client = Client("other-ca.pem");
        SetLastError(kMarker);
        EXPECT_FALSE(api.KsSslEnable(h, &client));
        EXPECT_EQ(GetLastError(), kMarker);
        // A failed switch keeps nothing of the session it refused.
        DWORD size = 0;
        EXPECT_FALSE(api.KsSslGetPeerCertificateCN(h, nullptr, 0, &size));
        SslVersionInfo info;
        EXPECT_FALSE(api.KsSslGetVersion(h, &info));
        EXPECT_EQ(info.bActive, 0u);
        api.KsCloseConnection(h);
    }
}

// A client whose certificate the server refuses learns it from KsSslEnable,
// not at its first read: against the library and against openssl s_server.
TEST_F(TlsConnection, RefusedClientCertificateFailsTheClientsSslEnable) {
    struct Case {
        const char* what;
        const char* cert;
        const char* key;
        const char* crl;
    } dllCases[] = {
        {"client of another CA", "stranger.pem", "stranger.key", "crl.pem"},
        {"revoked client", "revoked.pem", "revoked.key", "crl.pem"},
    };
    for (const Case& c : dllCases) {
        SCOPED_TRACE(c.what);
        KSHANDLE client = 0, server = 0;
        // A new pair for each case, because a refused handshake leaves nothing to reuse; the
        // handles are local and closed at the end of the pass.
        ASSERT_TRUE(listener.ConnectPair(&client, &server));
        SslParameters sp = Server("server.pem", "server.key", "ca.pem", true, c.crl);
        SslParameters cp = Client("ca.pem", true, c.cert, c.key);
        // Traced for the revoked client: the server finds the certificate on crl.pem and its call
        // fails, and that verdict reaches the client inside the handshake, so the client's call
        // fails as well. If the client finished first, r.first would be true and the refusal would
        // surface at a later read.
        TlsEnableResult r = EnableBoth(client, &cp, server, &sp);
        EXPECT_FALSE(r.second) << "the server refuses";
        EXPECT_FALSE(r.first) << "so the client's switch fails too";
        SslVersionInfo info;
        EXPECT_FALSE(api.KsSslGetVersion(client, &info));
        EXPECT_EQ(info.bActive, 0u);
        api.KsCloseConnection(client);
        api.KsCloseConnection(server);
    }
    {
        SCOPED_TRACE("s_server -Verify 1 trusting another CA");
        TlsPeer peer;
        // Without -verify_return_error s_server would print the verification error and still
        // complete the handshake, and the client's switch would succeed.
        unsigned short port = peer.StartServer({"-cert", Cert("server.pem"), "-key", Cert("server.key"), "-Verify",
                                                "1", "-CAfile", Cert("other-ca.pem"), "-verify_return_error"});
        ASSERT_NE(port, 0) << peer.Describe();
        KSHANDLE h = TlsDllListener::ConnectTo(port);
        ASSERT_NE(h, 0u);
        SslParameters cp = Client("ca.pem", true, "client.pem", "client.key");
        EXPECT_FALSE(api.KsSslEnable(h, &cp)) << peer.Describe();
        SslVersionInfo info;
        EXPECT_FALSE(api.KsSslGetVersion(h, &info));
        EXPECT_EQ(info.bActive, 0u);
        api.KsCloseConnection(h);
        ASSERT_TRUE(peer.WaitExit(15000)) << peer.Describe();
        EXPECT_NE(peer.Stderr().find("verify error"), std::string::npos) << peer.Describe();
    }
}

// A CRL file that is named but gives no list fails the server before any
// handshake, so a misspelt path cannot let revoked clients in; an empty path
// means no list.
TEST_F(TlsConnection, NamedCrlFileWithoutAListFailsTheServer) {
    // The files that must fail differ in kind: one does not exist, one is a valid PEM file holding
    // a certificate instead of a list, and one is not PEM at all.
    struct Case {
        const char* crl;
        bool serverOk;
    } cases[] = {{"crl-missing.pem", false}, {"ca.pem", false}, {"garbage.txt", false}, {"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("CRL file \"") + c.crl + "\"");
        KSHANDLE client = 0, server = 0;
        ASSERT_TRUE(listener.ConnectPair(&client, &server));
        SslParameters sp = Server("server.pem", "server.key", "ca.pem", true, c.crl);
        // The client is a revoked one in each case. Where the server does start, both calls
        // succeed, which shows that the list is what keeps this client out.
        SslParameters cp = Client("ca.pem", true, "revoked.pem", "revoked.key");
        BOOL clientOk = FALSE;
        // The client's call waits for the server, so it gets its own thread while the server's
        // call runs here. clientOk is read after the join, when the thread can no longer write it.
        std::thread clientThread([&] { clientOk = api.KsSslEnable(client, &cp); });
        BOOL serverOk = api.KsSslEnable(server, &sp);
        EXPECT_EQ(serverOk, c.serverOk ? TRUE : FALSE);
        // A server that did not start leaves the client waiting: closing ends it.
        if (!serverOk) api.KsCloseConnection(server);
        clientThread.join();
        EXPECT_EQ(clientOk, serverOk);
        api.KsCloseConnection(client);
        // A server that failed was already closed above to release the client, so its handle is
        // closed here only if it started.
        if (serverOk) api.KsCloseConnection(server);
    }
}

// A peer that never completes the handshake holds KsSslEnable for its time
// limit, not for ever; the call then fails with ERROR_TIMEOUT. The three
// cases run at once, so the test takes one limit.
TEST_F(TlsConnection, HandshakeTimeLimitEndsSilentAndStalledPeers) {
    struct Case {
        const char* what;
        KSHANDLE handle = 0;
        SOCKET raw = INVALID_SOCKET;
        const char* rawBytes = nullptr;  // sent by a raw client of the listener
        // Starts as TRUE so that the FALSE expected later must come from the call itself.
        BOOL ok = TRUE;
        DWORD error = 0;
        DWORD took = 0;
    } cases[3];
    // The ends that stay silent. They are kept open until all three calls have returned, because
    // closing one would end its handshake early and the time limit would go untested.
    KSHANDLE silentServer = 0, silentClient = 0;
    // The connector is a client whose server (the accepted end) never answers.
    ASSERT_TRUE(listener.ConnectPair(&cases[0].handle, &silentServer));
    cases[0].what = "server never answers the ClientHello";
    // The accepted end is a server whose client (the connector) sends nothing.
    ASSERT_TRUE(listener.ConnectPair(&silentClient, &cases[1].handle));
    cases[1].what = "client sends nothing";
    // The accepted end is a server whose client stops inside its ClientHello.
    cases[2].what = "client sends half a ClientHello";
    // The raw socket below uses Winsock from the test program itself, so it must be started here
    // too.
    testenv::EnsureWinsock();
    cases[2].raw = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.Port());
    ASSERT_EQ(connect(cases[2].raw, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const char half[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    // The array contains zero bytes, so its length comes from sizeof, less one for the terminator:
    // 11 bytes go out and the rest of the message never follows.
    ASSERT_EQ(send(cases[2].raw, half, sizeof(half) - 1, 0), static_cast<int>(sizeof(half) - 1));
    // ConnectPair has already taken the accepted ends of the first two cases, so the connection
    // handed out here is the raw client's.
    cases[2].handle = api.KsGetConnectionHandle(listener.Handle());
    ASSERT_NE(cases[2].handle, 0u);

    SslParameters sp = Server();
    // One promise per thread, because a join has no time limit and would hang the test if a call
    // never returned.
    std::promise<void> done[3];
    std::thread threads[3];
    for (int i = 0; i < 3; ++i) {
        Case& c = cases[i];
        std::promise<void>& finished = done[i];
        // The loop's references are captured so that each thread works on its own array element,
        // and i is copied because it goes on changing. The arrays outlive the threads, which are
        // joined below.
        threads[i] = std::thread([&c, &sp, &finished, i, this] {
            DWORD start = GetTickCount();
            // The last error belongs to the thread, so it is set and read on the thread that makes
            // the call.
            SetLastError(kMarker);
            // Case 0 is the connector, which may act as a client without a record; the other two
            // are accepted ends and need the server's identity. They share one record.
            c.ok = api.KsSslEnable(c.handle, i == 0 ? nullptr : &sp);
            c.error = GetLastError();
            c.took = GetTickCount() - start;
            finished.set_value();
        });
    }
    // The limit is 60 s; twice that means there is none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].what);
        // All three waits use the same deadline, so the worst case is 120 s in total and not 120 s
        // each.
        bool ended = done[i].get_future().wait_until(deadline) == std::future_status::ready;
        EXPECT_TRUE(ended) << "KsSslEnable still waiting after 120 s";
        // Closing the connection makes the waiting call return; without it the join below would
        // block for ever.
        if (!ended) api.KsCloseConnection(cases[i].handle);  // frees it
        threads[i].join();
        EXPECT_FALSE(cases[i].ok);
        // After a forced close, the error and the time come from the close and say nothing about
        // the limit.
        if (ended) {
            EXPECT_EQ(cases[i].error, static_cast<DWORD>(ERROR_TIMEOUT));
            // One second under the 60 s limit, as slack for the coarse tick count.
            EXPECT_GE(cases[i].took, 59000u);
        }
        SslVersionInfo info;
        EXPECT_FALSE(api.KsSslGetVersion(cases[i].handle, &info));
        api.KsCloseConnection(cases[i].handle);
    }
    closesocket(cases[2].raw);
    api.KsCloseConnection(silentServer);
    api.KsCloseConnection(silentClient);
}

// Closing the connection ends a handshake that is waiting for the peer.
TEST_F(TlsConnection, CloseEndsAHandshakeInProgress) {
    Pair();
    std::thread closer([&] {
        // Long enough for the main thread to be inside KsSslEnable when the close comes.
        Sleep(300);
        api.KsCloseConnection(connector);
    });
    DWORD start = GetTickCount();
    EXPECT_FALSE(api.KsSslEnable(connector, nullptr));  // the accepted end never answers
    DWORD took = GetTickCount() - start;
    closer.join();
    // The other thread has closed this handle, so TearDown must not close it again.
    connector = 0;
    // The lower bound, a little under the 300 ms pause, shows that the call was really waiting and
    // did not fail at once. The upper bound is far below the 60 s handshake limit, so it was the
    // close that ended it.
    EXPECT_GE(took, 250u);
    EXPECT_LT(took, 10000u);
}

TEST_F(TlsConnection, OtherHandlesAreRefusedWithoutTouchingTheLastError) {
    SslParameters client = Client("ca.pem");
    SslVersionInfo info;
    WCHAR buf[16];
    DWORD size = 0;
    // None of these values came from the library as a connection. The marker is set once per
    // handle and read after all four exports, so it covers KsSslDisable too, which has no result
    // to check.
    for (KSHANDLE h : {0x00800001u, 0x01000000u | 0x00FFFFFEu, 0u, 0x00000005u}) {
        SCOPED_TRACE(h);
        SetLastError(kMarker);
        EXPECT_FALSE(api.KsSslEnable(h, &client));
        api.KsSslDisable(h);
        EXPECT_FALSE(api.KsSslGetPeerCertificateCN(h, buf, 16, &size));
        EXPECT_FALSE(api.KsSslGetVersion(h, &info));
        EXPECT_EQ(GetLastError(), kMarker);
    }
    Pair();
    EXPECT_FALSE(api.KsSslGetVersion(connector, nullptr));
    EXPECT_FALSE(api.KsSslGetVersion(connector, &info)) << "plain connection";
    // Even when it fails on a plain connection, the call fills in bActive, so a host can read the
    // field without looking at the result.
    EXPECT_EQ(info.bActive, 0u);
}

// A plain TEST, because the fixture's SetUp would call KsInit and hide the state under test.
TEST(TlsConnectionFrame, BeforeInitTheTlsExportsFail) {
    DllApi& api = DllApi::Get();
    SslVersionInfo info;
    SetLastError(0);
    EXPECT_FALSE(api.KsSslEnable(0x01000001, nullptr));
    // Before KsInit the failure does set the last error, unlike the refused handles in the test
    // above, which leave it alone.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_FALSE(api.KsSslGetVersion(0x01000001, &info));
    // Returns nothing to check; the test is that the call comes back without the library being
    // initialised.
    api.KsSslDisable(0x01000001);
}

}  // namespace
