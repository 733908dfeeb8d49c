// CSslLayer over plain Winsock sockets, against Linux openssl s_server and
// s_client and against itself: roles, verification, revocation, chains,
// host names, protocol floor, and what the layer reports afterwards.
#include "api/Globals.h"
#include "logging/Logger.h"
#include "tcp/SslInternal.h"
#include "tcp/SslLayer.h"

#include "helpers/TestEnv.h"
#include "helpers/TlsCerts.h"
#include "helpers/TlsPeer.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects what the layer logs.
struct CaptureLogger : IMvLogger {
    // Some tests run a layer on a second thread, so LogV can append while another thread searches
    // in Contains. Both take this mutex, since a vector that grows may move its strings under a
    // reader.
    std::mutex mutex;
    std::vector<std::wstring> lines;
    void LogV(DWORD, const wchar_t* format, va_list args) override {
        wchar_t buf[1024];
        // _vsnwprintf adds no terminator when the text fills the count, so the next line sets the
        // last element itself. A message of 2000 characters is kept as its first 1023.
        _vsnwprintf(buf, 1023, format, args);
        buf[1023] = L'\0';
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(buf);
    }
    // Tagged and data messages are dropped, so Contains can find only what came through LogV.
    void LogTaggedV(const wchar_t*, const wchar_t*, va_list) override {}
    void LogDataV(DWORD, const void*, DWORD, const wchar_t*, va_list) override {}
    // Every level counts as enabled, so a caller that asks first does not leave out a message a
    // test looks for.
    BOOL IsLevelEnabled(DWORD) override { return TRUE; }
    bool Contains(const wchar_t* text) {
        std::lock_guard<std::mutex> lock(mutex);
        // The text must lie within a single logged line; a match is not searched for across two
        // lines.
        for (const auto& l : lines)
            if (l.find(text) != std::wstring::npos) return true;
        return false;
    }
};

// Sockets are closed by their owner; the layer never closes one.
struct Socket {
    // INVALID_SOCKET means nothing is owned. A test that closes the socket by hand puts this value
    // back, or the destructor would close the same handle value again, which by then may belong to
    // another socket.
    SOCKET s = INVALID_SOCKET;
    Socket() = default;
    explicit Socket(SOCKET v) : s(v) {}
    // Two copies would each close the same handle, so copying is ruled out and the helpers take a
    // Socket by reference.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

// What a connection gives a handshake, for a bare socket: the socket's
// network event (this object takes the event records, as a connection's
// read-event thread does) and the test's stop event.
class SocketWaits final : public ISslHandshakeWaits {
public:
    SocketWaits(SOCKET s, HANDLE stop) : m_socket(s), m_stop(stop), m_event(WSACreateEvent()) {
        // One event covers both directions and the close. Winsock also signals it for data that
        // arrived before this call, so bytes sent ahead of the handshake are not missed. The call
        // makes the socket non-blocking as a side effect.
        WSAEventSelect(s, m_event, FD_READ | FD_WRITE | FD_CLOSE);
    }
    // The association is cancelled before the event is closed, so that Winsock has no closed
    // handle left to signal. Cancelling does not make the socket blocking again, which WriteAll
    // and ReadUntil rely on after the handshake helpers have returned.
    ~SocketWaits() {
        WSAEventSelect(m_socket, nullptr, 0);
        WSACloseEvent(m_event);
    }
    SocketWaits(const SocketWaits&) = delete;
    SocketWaits& operator=(const SocketWaits&) = delete;

    // The direction asked for is ignored, because the one event stands for reading, writing and
    // closing. kReady therefore means that something happened on the socket, not that the wanted
    // operation will now succeed; the caller has to try again and may have to wait again.
    Result WaitForSocket(bool, DWORD timeoutMs) override {
        ++waits;
        // When both handles are signalled, WaitForMultipleObjects reports the lower index, so
        // socket activity goes before the stop event. The stop event stays set and is reported by
        // a later wait that finds the socket quiet.
        HANDLE h[2] = {m_event, m_stop};
        DWORD w = WaitForMultipleObjects(2, h, FALSE, timeoutMs);
        if (w == WAIT_OBJECT_0) {
            WSANETWORKEVENTS events;
            // WSACreateEvent makes a manual-reset event. This call clears the event records and
            // resets the event together; without it each later wait would return at once and the
            // handshake would spin. The records themselves are not looked at.
            WSAEnumNetworkEvents(m_socket, m_event, &events);
            return kReady;
        }
        // Everything other than a timeout ends the handshake as stopped. That covers the stop
        // event, and also a failed wait, which would otherwise be repeated without end.
        return w == WAIT_TIMEOUT ? kTimedOut : kStopped;
    }
    // Counts the calls, not the time. Zero proves that a start failed before it had to wait for
    // the peer, and a small number proves that a long wait was not made of short polls.
    int waits = 0;

private:
    SOCKET m_socket;
    HANDLE m_stop;
    WSAEVENT m_event;
};

DWORD Loopback() { return htonl(INADDR_LOOPBACK); }
DWORD Address(const char* dotted) { return inet_addr(dotted); }

void MakeNonBlocking(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

// A blocking connect to 127.0.0.1:port (or another address), then
// non-blocking like a connection's socket.
SOCKET ConnectTo(unsigned short port, DWORD address = Loopback()) {
    testenv::EnsureWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    addr.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    MakeNonBlocking(s);
    return s;
}

SOCKET ListenOn(unsigned short* port) {
    testenv::EnsureWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = Loopback();
    // The port in addr is still 0, so the system picks a free one, and getsockname below reads
    // back which. Without a fixed number, a port in use elsewhere cannot break the tests.
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(s, 4);
    int len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return s;
}

SOCKET AcceptWithin(SOCKET listener, unsigned timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    // A timeval holds whole seconds and the remaining microseconds: 15000 ms becomes 15 and 0,
    // 1500 ms becomes 1 and 500000.
    timeval tv = {static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
    // Winsock ignores the first argument. A timeout gives 0 and an error gives SOCKET_ERROR, and
    // both are reported as INVALID_SOCKET. Once select returns 1 a connection is pending, so the
    // accept below has no need to wait for one.
    if (select(0, &set, nullptr, nullptr, &tv) != 1) return INVALID_SOCKET;
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s != INVALID_SOCKET) MakeNonBlocking(s);
    return s;
}

// One loopback connection for a layer at each end, with each end's handshake waits.
struct LoopbackEnds {
    unsigned short port = 0;
    Socket listener{ListenOn(&port)};
    Socket client{ConnectTo(port)};
    Socket server{AcceptWithin(listener.s, 5000)};
    SocketWaits serverWaits, clientWaits;
    explicit LoopbackEnds(HANDLE stop) : serverWaits(server.s, stop), clientWaits(client.s, stop) {}
};

bool WaitSocket(SOCKET s, bool forWrite, unsigned ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // The whole wait is given in microseconds, 50 ms as 50000, with the seconds left at 0, so this
    // helper suits waits of less than a second.
    timeval tv = {0, static_cast<long>(ms * 1000)};
    return select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv) == 1;
}

// Sends all of text through the layer; false on a failure other than "not now".
bool WriteAll(CSslLayer& tls, SOCKET s, const std::string& text) {
    size_t done = 0;
    DWORD start = GetTickCount();
    // The unsigned difference stays right when GetTickCount wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32 ms. When the 20 seconds run out the loop ends with done short of the size, and the
    // result is false.
    while (done < text.size() && GetTickCount() - start < 20000) {
        // The layer may take part of the text, so each call offers the rest. After a "not now"
        // done has not moved, and the retry passes the same pointer and length as before.
        int n = tls.SslWrite(text.data() + done, static_cast<int>(text.size() - done));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            WaitSocket(s, true, 50);
        } else {
            return false;
        }
    }
    return done == text.size();
}

// Reads until the text holds `until` or the peer closes; what was read.
std::string ReadUntil(CSslLayer& tls, SOCKET s, const std::string& until, unsigned timeoutMs = 20000) {
    std::string got;
    char buf[4096];
    DWORD start = GetTickCount();
    // The search covers all text so far, so an end mark split between two reads is still found. On
    // a close, an error or the time limit the caller gets what arrived until then, and the result
    // may hold more after the mark; comparing the whole string catches both.
    while (got.find(until) == std::string::npos && GetTickCount() - start < timeoutMs) {
        int n = tls.SslRead(buf, sizeof(buf));
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            // Bytes the layer has already taken from the socket no longer make it readable.
            // Waiting in select while the layer still holds some would lose 50 ms each time, so
            // the loop reads again at once.
            if (!tls.HasPendingData()) WaitSocket(s, false, 50);
        } else {
            break;
        }
    }
    return got;
}

using tlscerts::Client;
using tlscerts::Server;

// The peer is a Linux program and needs its paths in that form. The layer's own parameters, made
// by Client and Server, take the bare file names instead.
std::string Cert(const char* f) { return tlscerts::UnixPath(f); }

class TlsLayer : public ::testing::Test {
protected:
    CaptureLogger log;
    // Manual reset and not signalled at first: once a test sets it, every later wait on it ends as
    // well. Each test has a fixture object of its own, so a set event does not reach the next
    // test.
    OwnedHandle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    void SetUp() override {
        ASSERT_TRUE(tlscerts::Available()) << "certificate set missing: the tls_certs fixture makes it";
        testenv::EnsureWinsock();
        g_pLogger = &log;
        // Several tests expect that a line is absent, which would also hold if no message ever
        // arrived. The probe first proves that messages reach this logger, and is then cleared so
        // that it does not stay among the lines.
        LogMessage(&log, LOG_ERROR, L"probe");
        ASSERT_TRUE(log.Contains(L"probe")) << "LogMessage does not reach the logger";
        log.lines.clear();
    }
    // The logger is a member and goes with the fixture, so the global pointer must be cleared
    // before that.
    void TearDown() override { g_pLogger = nullptr; }

    void ExpectLogged(const wchar_t* text) { EXPECT_TRUE(log.Contains(text)) << "no log line with this text"; }

    // s_server (reversing each line it gets) on a fresh port with the given extra arguments.
    unsigned short StartServerPeer(TlsPeer& peer, const std::vector<std::string>& extra) {
        unsigned short port = peer.StartServer(extra);
        // The helpers that return a value use EXPECT, since the ASSERT macros can stand only in
        // functions returning void. They note the failure and go on.
        EXPECT_NE(port, 0) << "cannot start the Linux openssl s_server\n" << peer.Describe();
        return port;
    }

    // Layer as client against s_server; true when the handshake and check succeed.
    bool ClientAgainst(const std::vector<std::string>& serverArgs, const SslParameters* params,
                       CSslLayer& tls, Socket& sock, TlsPeer& peer, const char* host = "127.0.0.1") {
        unsigned short port = peer.StartServer(serverArgs, host);
        EXPECT_NE(port, 0) << "cannot start the Linux openssl s_server\n" << peer.Describe();
        sock.s = ConnectTo(port, Address(host));
        EXPECT_NE(sock.s, INVALID_SOCKET);
        SocketWaits waits(sock.s, stop.get());
        return tls.StartClient(sock.s, params, &waits, Address(host));
    }

    // Layer as server; s_client connects with the given extra arguments and input.
    // With quiet false the peer prints everything it knows, not only the data.
    bool ServerAgainst(const std::vector<std::string>& clientArgs, const SslParameters& params, CSslLayer& tls,
                       Socket& sock, TlsPeer& peer, const std::string& input = "ping from s_client\n",
                       bool quiet = true) {
        unsigned short port = 0;
        Socket listener(ListenOn(&port));
        // The listener is already open, so s_client cannot arrive too early. Both options keep
        // s_client connected when its input ends, as -quiet turns on -ign_eof too; without that it
        // could close before the test has read or answered.
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                         quiet ? "-quiet" : "-ign_eof"};
        args.insert(args.end(), clientArgs.begin(), clientArgs.end());
        EXPECT_TRUE(peer.Start(args, input));
        sock.s = AcceptWithin(listener.s, 15000);
        EXPECT_NE(sock.s, INVALID_SOCKET) << peer.Describe();
        if (sock.s == INVALID_SOCKET) return false;
        SocketWaits waits(sock.s, stop.get());
        return tls.StartServer(sock.s, &params, &waits, Loopback());
    }

    // The server's start on a thread of its own beside the client's on this
    // one; true when both succeed.
    bool HandshakeBoth(LoopbackEnds& ends, CSslLayer& serverTls, const SslParameters& sp, CSslLayer& clientTls,
                       const SslParameters* cp) {
        bool serverOk = false;
        std::thread serverThread([&] { serverOk = serverTls.StartServer(ends.server.s, &sp, &ends.serverWaits, Loopback()); });
        const bool clientOk = clientTls.StartClient(ends.client.s, cp, &ends.clientWaits, Loopback());
        serverThread.join();
        return clientOk && serverOk;
    }

    // Gives a marker text when the layer has no name, so that a refusal differs from an empty name
    // in a failed comparison. The size comes back in bytes and includes the terminator.
    std::wstring PeerCN(CSslLayer& tls, DWORD* size) {
        WCHAR buf[64] = {};
        *size = 0;
        if (!tls.GetPeerCertificateCN(buf, 64, size)) return L"<none>";
        return buf;
    }
};

TEST_F(TlsLayer, ClientExchangesDataWithOpensslServerAndReportsTheSession) {
    TlsPeer peer;
    CSslLayer tls;
    Socket sock;
    SslParameters p = Client("ca.pem", true);
    ASSERT_TRUE(ClientAgainst({"-cert", Cert("server.pem"), "-key", Cert("server.key")}, &p, tls, sock, peer))
        << peer.Describe();
    EXPECT_TRUE(tls.IsActive());
    ASSERT_TRUE(WriteAll(tls, sock.s, "hello kestrel\n"));
    // The peer turns the characters round but keeps the line end last. A plain echo could not give
    // this text, so the answer shows that the data was decrypted at the peer and again here.
    EXPECT_EQ(ReadUntil(tls, sock.s, "\n"), "lertsek olleh\n") << peer.Describe();

    DWORD size = 0;
    EXPECT_EQ(PeerCN(tls, &size), L"localhost");
    // Nine characters and the terminator make 10 wide characters of 2 bytes, so 20.
    EXPECT_EQ(size, 20u);

    SslVersionInfo info;
    // Filled with junk so that a field GetVersion leaves alone shows up as such, rather than
    // passing as a zero or an empty string.
    memset(&info, 0xCC, sizeof(info));
    ASSERT_TRUE(tls.GetVersion(&info));
    EXPECT_EQ(info.bActive, 1u);
    EXPECT_STREQ(info.szProtocol, L"TLSv1.3");
    EXPECT_STREQ(info.szCipherVersion, L"TLSv1.3");
    // rfind with position 0 looks only at the start, so 0 means that the name begins with the
    // prefix, as the TLS 1.3 suite names do.
    EXPECT_EQ(std::wstring(info.szCipherName).rfind(L"TLS_", 0), 0u) << info.szCipherName;
    EXPECT_NE(std::wstring(info.szCipherDescription).find(info.szCipherName), std::wstring::npos);

    tls.Release();
    EXPECT_FALSE(tls.IsActive());
    // The structure still holds the live session's values here. The call must report failure and
    // also clear them, which the two checks below read.
    EXPECT_FALSE(tls.GetVersion(&info));
    EXPECT_EQ(info.bActive, 0u);
    EXPECT_STREQ(info.szProtocol, L"");
    char c;
    EXPECT_EQ(tls.SslRead(&c, 1), -1);
    // The error has to differ from WSAEWOULDBLOCK, or loops such as ReadUntil would keep retrying
    // on a released layer until their time limit.
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    EXPECT_EQ(tls.SslWrite("x", 1), -1);
    EXPECT_FALSE(tls.GetPeerCertificateCN(nullptr, 0, &size));
}

TEST_F(TlsLayer, TwelveIsTheNegotiatedVersionWhenThePeerStopsThere) {
    TlsPeer peer;
    CSslLayer tls;
    Socket sock;
    ASSERT_TRUE(ClientAgainst({"-cert", Cert("server.pem"), "-key", Cert("server.key"), "-tls1_2"}, nullptr, tls,
                              sock, peer))
        << peer.Describe();
    SslVersionInfo info;
    ASSERT_TRUE(tls.GetVersion(&info));
    EXPECT_STREQ(info.szProtocol, L"TLSv1.2");
    EXPECT_STREQ(info.szCipherVersion, L"TLSv1.2");
    // An ECDHE-ECDSA suite needs a certificate with an elliptic curve key, so a certificate set
    // made with RSA keys would fail this line.
    EXPECT_STREQ(info.szCipherName, L"ECDHE-ECDSA-AES256-GCM-SHA384");
    // Without a CA file nothing is verified and no name is kept.
    DWORD size = 0;
    EXPECT_FALSE(tls.GetPeerCertificateCN(nullptr, 0, &size));
}

TEST_F(TlsLayer, ServerExchangesDataWithOpensslClient) {
    TlsPeer peer;
    CSslLayer tls;
    Socket sock;
    SslParameters p = Server();
    // By default s_client carries on after a failed verification. With -verify_return_error it
    // breaks off the handshake, so success here also means that it accepted the layer's
    // certificate.
    ASSERT_TRUE(ServerAgainst({"-CAfile", Cert("ca.pem"), "-verify_return_error"}, p, tls, sock, peer))
        << peer.Describe();
    EXPECT_EQ(ReadUntil(tls, sock.s, "\n"), "ping from s_client\n");
    ASSERT_TRUE(WriteAll(tls, sock.s, "pong from the layer\n"));
    // The peer prints what it got and ends when the socket closes.
    Sleep(200);
    tls.Release();
    closesocket(sock.s);
    sock.s = INVALID_SOCKET;
    ASSERT_TRUE(peer.WaitExit(15000)) << peer.Describe();
    EXPECT_NE(peer.Stdout().find("pong from the layer"), std::string::npos) << peer.Describe();
}

TEST_F(TlsLayer, MutualAuthenticationAcceptsAClientOfTheCaAndKeepsItsName) {
    TlsPeer peer;
    CSslLayer tls;
    Socket sock;
    // Lists of both authorities: the client's issuer has one.
    SslParameters p = Server("server.pem", "server.key", "ca.pem", true, "crl-both.pem");
    ASSERT_TRUE(ServerAgainst({"-cert", Cert("client.pem"), "-key", Cert("client.key")}, p, tls, sock, peer))
        << peer.Describe();
    DWORD size = 0;
    EXPECT_TRUE(tls.GetPeerCertificateCN(nullptr, 0, &size));
    EXPECT_EQ(size, 16u) << "seven characters and a terminator, in bytes";
    EXPECT_FALSE(tls.GetPeerCertificateCN(nullptr, 0, nullptr));
    WCHAR small[7];
    EXPECT_FALSE(tls.GetPeerCertificateCN(small, 7, &size)) << "no room for the terminator";
    EXPECT_EQ(PeerCN(tls, &size), L"kclient");
    EXPECT_EQ(ReadUntil(tls, sock.s, "\n"), "ping from s_client\n");
}

// Server with mutual authentication, each client refused for its own reason.
TEST_F(TlsLayer, MutualAuthenticationRefusesClients) {
    struct Case {
        const char* what;
        const char* crl;
        std::vector<std::string> client;
    } cases[] = {
        {"no client certificate", "crl.pem", {}},
        {"client of another CA", "crl.pem", {"-cert", Cert("stranger.pem"), "-key", Cert("stranger.key")}},
        {"revoked client", "crl.pem", {"-cert", Cert("revoked.pem"), "-key", Cert("revoked.key")}},
        {"expired revocation list", "crl-expired.pem", {"-cert", Cert("client.pem"), "-key", Cert("client.key")}},
        {"revocation list with a bad signature", "crl-forged.pem",
         {"-cert", Cert("client.pem"), "-key", Cert("client.key")}},
        {"a certificate made for serving", "crl.pem", {"-cert", Cert("server.pem"), "-key", Cert("server.key")}},
        {"RSA-1024 client", "crl.pem", {"-cert", Cert("client-rsa1024.pem"), "-key", Cert("client-rsa1024.key"), "-cipher", "DEFAULT@SECLEVEL=0"}},
        {"CRL file without a list of the client's issuer", "crl-other.pem",
         {"-cert", Cert("client.pem"), "-key", Cert("client.key")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsPeer peer;
        CSslLayer tls;
        Socket sock;
        log.lines.clear();
        SslParameters p = Server("server.pem", "server.key", "ca.pem", true, c.crl);
        EXPECT_FALSE(ServerAgainst(c.client, p, tls, sock, peer)) << peer.Describe();
        EXPECT_FALSE(tls.IsActive());
        ExpectLogged(L"SSL accept.");
    }
}

// An empty CRL path means no lists, so a revoked client passes; a named file
// that gives no list fails the start with a logged reason, before any
// handshake, instead of checking nothing.
TEST_F(TlsLayer, CrlPathEmptyMeansNoListAndANamedFileMustGiveOne) {
    struct Case {
        const char* crl;
        bool accepted;
        const wchar_t* logged;  // the reason in the log, with the Windows code
    } cases[] = {
        {"", true, nullptr},
        {"crl-missing.pem", false, L"no revocation list loaded from the CRL file"},
        {"ca.pem", false, L"ca.pem, err=13"},
        {"garbage.txt", false, L"garbage.txt, err=13"},
        {"empty.pem", false, L"empty.pem, err=13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("CRL file \"") + c.crl + "\"");
        TlsPeer peer;
        CSslLayer tls;
        Socket sock;
        log.lines.clear();
        SslParameters p = Server("server.pem", "server.key", "ca.pem", true, c.crl);
        EXPECT_EQ(ServerAgainst({"-cert", Cert("revoked.pem"), "-key", Cert("revoked.key")}, p, tls, sock, peer),
                  c.accepted)
            << peer.Describe();
        if (c.logged) {
            ExpectLogged(c.logged);
            EXPECT_FALSE(log.Contains(L"SSL accept.")) << "no handshake was tried";
            // ERROR_INVALID_DATA is 13, the code in the log lines above. The missing file gives
            // the same start failure, although its own log line carries code 2, as the last part
            // of this test shows.
            EXPECT_EQ(tls.StartFailure(), static_cast<DWORD>(ERROR_INVALID_DATA));
        }
    }
    // The client here is a valid one that is not revoked, so only the missing list can be the
    // cause of the refusal.
    log.lines.clear();
    TlsPeer peer;
    CSslLayer tls;
    Socket sock;
    SslParameters p = Server("server.pem", "server.key", "ca.pem", true, "crl-missing.pem");
    EXPECT_FALSE(ServerAgainst({"-cert", Cert("client.pem"), "-key", Cert("client.key")}, p, tls, sock, peer));
    // The space after the number keeps a code such as 20 from matching.
    ExpectLogged(L"crl-missing.pem, err=2 ");
}

TEST_F(TlsLayer, ClientRefusesAServerOutsideItsCaAfterTheHandshake) {
    TlsPeer peer;
    CSslLayer tls;
    Socket sock;
    SslParameters p = Client("other-ca.pem");
    EXPECT_FALSE(ClientAgainst({"-cert", Cert("server.pem"), "-key", Cert("server.key")}, &p, tls, sock, peer));
    EXPECT_FALSE(tls.IsActive());
    // The handshake itself went through; only the check afterwards refused.
    EXPECT_FALSE(log.Contains(L"SSL connect."));
    // Closing the socket lets the peer end, and its output is read after its exit. That matters
    // for the check that no alert was printed: on a running peer, it might just not be there yet.
    closesocket(sock.s);
    sock.s = INVALID_SOCKET;
    ASSERT_TRUE(peer.WaitExit(15000)) << peer.Describe();
    EXPECT_NE(peer.Stderr().find("CONNECTION ESTABLISHED"), std::string::npos) << peer.Describe();
    EXPECT_EQ(peer.Stderr().find("alert"), std::string::npos) << peer.Describe();
}

// The certificate's names are its subjectAltName DNS entries and addresses,
// the commonName only when there is no DNS entry. Dialled by address, one
// of them must be the peer or resolve to it; dialled by name, the
// certificate must name that host, and the host resolve to the peer.
TEST_F(TlsLayer, HostNameCheckHoldsTheCertificateToThePeer) {
    struct Case {
        const char* cert;
        const char* dialled;  // "" for an address
        bool check;
        bool accepted;
        const wchar_t* cn;
    } cases[] = {
        {"server", "", true, true, L"localhost"},                 // localhost -> 127.0.0.1
        {"server-far", "", true, false, L"127.0.0.2"},            // 127.0.0.2 is not the peer
        {"server-nohost", "", true, false, L"host.invalid"},      // does not resolve
        {"server-far", "", false, true, L"127.0.0.2"},
        {"server-sanonly", "", true, true, L"<none>"},            // DNS:localhost, no commonName
        {"server-ipsan", "", true, true, L"host.invalid"},        // IP:127.0.0.1
        {"server-sanother", "", true, false, L"localhost"},       // DNS:host.invalid; the CN does not count
        {"server-nulcn", "", true, false, L"<none>"},             // "localhost\0.host.invalid"
        {"server-nulcn", "", false, false, L"<none>"},
        {"server", "localhost", true, true, L"localhost"},
        {"server-sanonly", "localhost", true, true, L"<none>"},
        {"server-ipsan", "localhost", true, false, L"host.invalid"},  // names no host
        {"server-nohost", "localhost", true, false, L"host.invalid"},
        {"server-far", "localhost", false, true, L"127.0.0.2"},       // unchecked: the name is only SNI
        {"server-nulcn", "localhost", true, false, L"<none>"},
        {"server", "LOCALHOST", true, true, L"localhost"},
        {"server", "host.invalid", true, false, L"localhost"},        // named, but not this host
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + (c.check ? " checked" : " unchecked") + ", dialled by " +
                     (*c.dialled ? c.dialled : "address"));
        TlsPeer peer;
        CSslLayer tls;
        Socket sock;
        tls.SetDialledName(c.dialled);
        SslParameters p = Client("ca.pem", c.check);
        std::string cert = std::string(c.cert) + ".pem", key = std::string(c.cert) + ".key";
        EXPECT_EQ(ClientAgainst({"-cert", Cert(cert.c_str()), "-key", Cert(key.c_str())}, &p, tls, sock, peer),
                  c.accepted)
            << peer.Describe();
        DWORD size = 0;
        if (c.accepted) {
            EXPECT_EQ(PeerCN(tls, &size), c.cn);
        }
    }
}

// Names of the hosts file tests/tcp/tls_hosts.sh writes, where this test
// runs in a mount namespace of its own (skipped elsewhere): the peer is
// 127.0.0.5, and "twoaddr.kestrel.test" resolves to 127.0.0.1 first and to
// the peer second; "other", "www": to the peer only.
class TlsLayerHosts : public TlsLayer {
protected:
    void SetUp() override {
        if (std::getenv("MVKSAPI_TEST_HOSTS") == nullptr) GTEST_SKIP() << "runs under tests/tcp/tls_hosts.sh";
        TlsLayer::SetUp();
    }
};

TEST_F(TlsLayerHosts, HostNameCheckWithNamesOfSeveralAddressesAndWildcards) {
    struct Case {
        const char* cert;
        const char* dialled;  // "" for an address
        bool accepted;
    } cases[] = {
        {"server-twoaddr", "", true},                      // the peer is the name's second address
        {"server-twoaddr", "twoaddr.kestrel.test", true},
        {"server-other", "", true},                        // other.kestrel.test -> the peer
        {"server-other", "www.kestrel.test", false},       // resolves there too, but names another host
        {"server-wild", "www.kestrel.test", true},         // *.kestrel.test
        {"server-partwild", "www.kestrel.test", false},    // w*.kestrel.test: no partial wildcards
        {"server-wild", "kestrel.test", false},
        {"server", "twoaddr.kestrel.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + ", dialled by " + (*c.dialled ? c.dialled : "address"));
        TlsPeer peer;
        CSslLayer tls;
        Socket sock;
        tls.SetDialledName(c.dialled);
        SslParameters p = Client("ca.pem", true);
        std::string cert = std::string(c.cert) + ".pem", key = std::string(c.cert) + ".key";
        EXPECT_EQ(
            ClientAgainst({"-cert", Cert(cert.c_str()), "-key", Cert(key.c_str())}, &p, tls, sock, peer, "127.0.0.5"),
            c.accepted)
            << peer.Describe();
    }
}

// A client sends the name it was dialled by as SNI, and nothing when it was
// dialled by address; s_server -trace prints the ClientHello.
TEST_F(TlsLayer, ClientSendsTheDialledNameAsSni) {
    // SNI takes names of up to 255 characters; a longer one goes unsent.
    const std::string longest = std::string(245, 'a') + ".localhost";
    const struct {
        std::string dialled;
        bool checkHost, sent;
    } cases[] = {{"localhost", true, true}, {"", true, false}, {longest, false, true}, {"a" + longest, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialled.empty() ? "by address" : std::to_string(c.dialled.size()) + " characters");
        TlsPeer peer;
        CSslLayer tls;
        Socket sock;
        tls.SetDialledName(c.dialled);
        SslParameters p = Client("ca.pem", c.checkHost);
        ASSERT_TRUE(ClientAgainst({"-cert", Cert("server.pem"), "-key", Cert("server.key"), "-trace"}, &p, tls, sock,
                                  peer))
            << peer.Describe();
        ASSERT_TRUE(WriteAll(tls, sock.s, "sni\n"));
        EXPECT_EQ(ReadUntil(tls, sock.s, "\n"), "ins\n");
        const std::string out = peer.Stdout();
        ASSERT_NE(out.find("ClientHello"), std::string::npos) << peer.Describe();
        size_t at = out.find("extension_type=server_name");
        if (c.sent) {
            ASSERT_NE(at, std::string::npos) << peer.Describe();
            // The list's length, the name's type and length, then the name (in the dump's text column).
            const std::string extension = "server_name(0), length=" + std::to_string(c.dialled.size() + 5);
            EXPECT_EQ(out.find(extension, at), at + strlen("extension_type=")) << peer.Describe();
            if (c.dialled.size() < 10) {
                EXPECT_NE(out.find(".localhost", at), std::string::npos) << peer.Describe();
            }
        } else {
            EXPECT_EQ(at, std::string::npos) << peer.Describe();
        }
    }
}

// A certificate that is not for serving, or too weak for 112-bit security,
// is refused by a client that checks its server (the peer itself is let
// down to security level 0 so that it serves such certificates at all).
TEST_F(TlsLayer, ClientRefusesServersOfTheWrongPurposeOrStrength) {
    struct Case {
        const char* cert;
        const char* ca;
        bool accepted;
    } cases[] = {
        {"server", "ca.pem", true},
        {"client", "ca.pem", false},  // extended key usage clientAuth only
        {"server-rsa512", "ca.pem", false},
        {"server-rsa1024", "ca.pem", false},
        {"server-sha1", "ca.pem", false},
        {"server-md5", "ca-rsa.pem", false},
    };
    for (const Case& c : cases) {
        for (const char* version : {"-tls1_2", "-tls1_3"}) {
            SCOPED_TRACE(std::string(c.cert) + " " + version);
            TlsPeer peer;
            CSslLayer tls;
            Socket sock;
            SslParameters p = Client(c.ca);
            std::string cert = std::string(c.cert) + ".pem", key = std::string(c.cert) + ".key";
            EXPECT_EQ(ClientAgainst({"-cert", Cert(cert.c_str()), "-key", Cert(key.c_str()), version, "-cipher",
                                     "DEFAULT@SECLEVEL=0"},
                                    &p, tls, sock, peer),
                      c.accepted)
                << peer.Describe();
        }
    }
}

// What a client offers, as s_server -trace prints its ClientHello: in TLS
// 1.2 ECDHE with AEAD only, also when mutual authentication keeps it at 1.2.
TEST_F(TlsLayer, ClientOffersOnlyForwardSecretAeadSuites) {
    struct Case {
        const char* what;
        SslParameters params;
        bool tls13;
    } cases[] = {
        {"plain client", Client("ca.pem"), true},
        {"mutual authentication", Client("ca.pem", false, "client.pem", "client.key"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsPeer peer;
        CSslLayer tls;
        Socket sock;
        ASSERT_TRUE(ClientAgainst({"-cert", Cert("server.pem"), "-key", Cert("server.key"), "-trace"}, &c.params, tls,
                                  sock, peer))
            << peer.Describe();
        const std::string out = peer.Stdout();
        size_t from = out.find("cipher_suites");
        size_t to = out.find("compression_methods", from);
        ASSERT_NE(from, std::string::npos) << peer.Describe();
        std::istringstream lines(out.substr(from, to - from));
        std::string line;
        int tls12 = 0, tls13 = 0;
        while (std::getline(lines, line)) {
            size_t name = line.find("} TLS_");
            if (name == std::string::npos) continue;
            std::string suite = line.substr(name + 2);
            if (suite.find("_WITH_") == std::string::npos) {
                if (suite.find("SCSV") == std::string::npos) ++tls13;  // TLS 1.3: AEAD by definition
                continue;
            }
            ++tls12;
            EXPECT_EQ(suite.rfind("TLS_ECDHE_", 0), 0u) << suite;
            EXPECT_TRUE(suite.find("_GCM_") != std::string::npos || suite.find("CHACHA20_POLY1305") != std::string::npos)
                << suite;
        }
        EXPECT_GE(tls12, 4) << peer.Describe();
        EXPECT_EQ(tls13 > 0, c.tls13) << peer.Describe();
    }
}

// A server accepts TLS 1.2 only with ECDHE and AEAD, and picks the suite by
// its own order, not the client's.
TEST_F(TlsLayer, ServerTakesOnlyForwardSecretAeadSuitesInItsOwnOrder) {
    struct Case {
        const char* offered;
        const wchar_t* chosen;  // null: refused
    } cases[] = {
        {"ECDHE-ECDSA-AES128-SHA", nullptr},
        {"ECDHE-ECDSA-AES256-SHA384", nullptr},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", L"ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384", L"ECDHE-ECDSA-AES256-GCM-SHA384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        TlsPeer peer;
        CSslLayer tls;
        Socket sock;
        SslParameters p = Server();
        bool ok = ServerAgainst({"-tls1_2", "-cipher", c.offered}, p, tls, sock, peer);
        EXPECT_EQ(ok, c.chosen != nullptr) << peer.Describe();
        SslVersionInfo info;
        if (ok && c.chosen) {
            ASSERT_TRUE(tls.GetVersion(&info));
            EXPECT_STREQ(info.szCipherName, c.chosen);
        }
    }
}

TEST_F(TlsLayer, ClientVerifiesAServerWhoseChainCarriesTheIntermediate) {
    TlsPeer peer;
    CSslLayer tls;
    Socket sock;
    SslParameters p = Client("ca.pem", true);
    EXPECT_TRUE(ClientAgainst({"-cert", Cert("server-inter.pem"), "-key", Cert("server-inter.key"), "-cert_chain",
                               Cert("inter.pem")},
                              &p, tls, sock, peer))
        << peer.Describe();
}

// The chain the layer's server sends, as s_client -showcerts prints it.
TEST_F(TlsLayer, ServerSendsItsChainAndSkipsTheCertificateInAChainFileThatIsTheCertificateFile) {
    struct Case {
        const char* cert;
        const char* chain;
        size_t sent;  // certificates s_client receives
        bool verifies;
    } cases[] = {
        {"server-inter.pem", "", 1, false},
        {"server-inter.pem", "inter.pem", 2, true},
        {"server-inter-full.pem", "server-inter-full.pem", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " + " + c.chain);
        TlsPeer peer;
        CSslLayer tls;
        Socket sock;
        // In the third case the same file serves as certificate and chain. It gives two
        // certificates on the wire; had the server's own not been skipped in the chain, it would
        // be sent twice and the count would be 3.
        SslParameters p = Server(c.cert, "server-inter.key", nullptr, false, nullptr, c.chain);
        // The certificates are printed only without -quiet, hence false at the end. The input is
        // empty because no data is exchanged here.
        bool ok = ServerAgainst({"-CAfile", Cert("ca.pem"), "-verify_return_error", "-showcerts"}, p, tls, sock, peer,
                                "", false);
        // When s_client rejects the chain it breaks off before finishing its side, so the layer's
        // start as server fails too. The result thus tells whether the peer could verify what it
        // was sent.
        EXPECT_EQ(ok, c.verifies) << peer.Describe();
        // With -ign_eof the peer stays until the connection closes, so the layer and socket go
        // first; the output is counted once it is complete.
        tls.Release();
        closesocket(sock.s);
        sock.s = INVALID_SOCKET;
        ASSERT_TRUE(peer.WaitExit(15000));
        std::string out = peer.Stdout() + peer.Stderr();
        size_t count = 0;
        for (size_t at = out.find("BEGIN CERTIFICATE"); at != std::string::npos;
             at = out.find("BEGIN CERTIFICATE", at + 1))
            ++count;
        EXPECT_EQ(count, c.sent) << peer.Describe();
    }
}

// A chain file that holds no certificate adds nothing and fails nothing.
TEST_F(TlsLayer, ServerWithARealCertificateAndAnEmptyChainFileCompletesTheHandshake) {
    TlsPeer peer;
    CSslLayer tls;
    Socket sock;
    // The file exists but holds nothing. A chain file that is missing is a different matter and
    // fails the start, as BadServerIdentitiesFailBeforeAnyHandshake checks.
    SslParameters p = Server("server.pem", "server.key", nullptr, false, nullptr, "empty.pem");
    ASSERT_TRUE(ServerAgainst({"-CAfile", Cert("ca.pem"), "-verify_return_error"}, p, tls, sock, peer))
        << peer.Describe();
    EXPECT_EQ(ReadUntil(tls, sock.s, "\n"), "ping from s_client\n");
}

TEST_F(TlsLayer, PeersOfferingOnlyTls10AreRefused) {
    // Recent OpenSSL permits TLS 1.0 only at security level 0. Without the cipher setting the peer
    // could fail by itself, and the refusal would say nothing about the layer.
    const std::vector<std::string> tls10 = {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"};
    {
        TlsPeer peer;
        CSslLayer tls;
        Socket sock;
        std::vector<std::string> args = {"-cert", Cert("server.pem"), "-key", Cert("server.key")};
        args.insert(args.end(), tls10.begin(), tls10.end());
        EXPECT_FALSE(ClientAgainst(args, nullptr, tls, sock, peer)) << peer.Describe();
        ExpectLogged(L"SSL connect.");
    }
    {
        TlsPeer peer;
        CSslLayer tls;
        Socket sock;
        log.lines.clear();
        EXPECT_FALSE(ServerAgainst(tls10, Server(), tls, sock, peer)) << peer.Describe();
        ExpectLogged(L"SSL accept.");
        ASSERT_TRUE(peer.WaitExit(15000));
        // The peer names the protocol version as the cause, so the refusal was not for a
        // certificate or a cipher.
        EXPECT_NE(peer.Stderr().find("protocol version"), std::string::npos) << peer.Describe();
    }
}

TEST_F(TlsLayer, BadServerIdentitiesFailBeforeAnyHandshake) {
    struct Case {
        const char* what;
        SslParameters params;
    } cases[] = {
        {"no certificate", Server("", "server.key")},
        {"no key", Server("server.pem", "")},
        {"key of another certificate", Server("server.pem", "client.key")},
        {"key under a pass phrase", Server("server.pem", "server-enc.key")},
        {"missing chain file", Server("server.pem", "server.key", nullptr, false, nullptr, "nothing.pem")},
        {"certificate file without a certificate, and it as the chain",
         Server("empty.pem", "server.key", nullptr, false, nullptr, "empty.pem")},
        {"mutual authentication without a CA", Server("server.pem", "server.key", "", true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned short port = 0;
        Socket listener(ListenOn(&port));
        // The connection is real, but its other end never speaks TLS. A start that got as far as
        // the handshake would have to wait, and the count checked below would no longer be 0.
        Socket client(ConnectTo(port));
        Socket server(AcceptWithin(listener.s, 5000));
        ASSERT_NE(server.s, INVALID_SOCKET);
        CSslLayer tls;
        SocketWaits waits(server.s, stop.get());
        DWORD start = GetTickCount();
        EXPECT_FALSE(tls.StartServer(server.s, &c.params, &waits, Loopback()));
        EXPECT_EQ(waits.waits, 0);
        EXPECT_LT(GetTickCount() - start, 5000u) << "must not wait for a peer (or a pass phrase)";
    }
}

TEST_F(TlsLayer, StartRefusesNoSocketAndServerWithoutRecord) {
    CSslLayer tls;
    SslParameters p = Server();
    unsigned short port = 0;
    Socket listener(ListenOn(&port));
    Socket client(ConnectTo(port));
    SocketWaits waits(client.s, stop.get());
    EXPECT_FALSE(tls.StartServer(0, &p, &waits, Loopback()));
    EXPECT_FALSE(tls.StartClient(0, nullptr, &waits, Loopback()));
    // A client may start without parameters, as other tests do, but a server needs them for its
    // certificate and key.
    EXPECT_FALSE(tls.StartServer(client.s, nullptr, &waits, Loopback()));
    EXPECT_FALSE(tls.StartClient(client.s, nullptr, nullptr, Loopback())) << "nothing to wait with";
}

TEST_F(TlsLayer, StopEventEndsAHandshakeThatThePeerNeverAnswers) {
    unsigned short port = 0;
    Socket listener(ListenOn(&port));
    Socket client(ConnectTo(port));
    Socket silent(AcceptWithin(listener.s, 5000));
    CSslLayer tls;
    // StartClient holds this thread until the handshake ends, so the event has to be set from
    // another one.
    std::thread stopper([&] {
        Sleep(300);
        SetEvent(stop.get());
    });
    SocketWaits waits(client.s, stop.get());
    DWORD start = GetTickCount();
    EXPECT_FALSE(tls.StartClient(client.s, nullptr, &waits, Loopback()));
    DWORD took = GetTickCount() - start;
    stopper.join();
    // Shows that the start really waited and did not fail early. The bound is under the 300 ms
    // sleep because the clock is read after the thread was started and GetTickCount moves in steps
    // of some 10 to 16 ms.
    EXPECT_GE(took, 250u);
    EXPECT_LT(took, 5000u);
    EXPECT_FALSE(tls.IsActive());
    EXPECT_EQ(tls.StartFailure(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// The handshake has one time limit: a peer that sends nothing, or stops in
// the middle of a message, fails the start with a logged reason.
TEST_F(TlsLayer, HandshakeTimeLimit) {
    struct Case {
        const char* what;
        bool server;
        std::string peerSends;
    } cases[] = {
        {"server, the client sends nothing", true, ""},
        {"server, the client stops inside its ClientHello", true, std::string("\x16\x03\x01\x02\x00\x01\x00", 7)},
        {"client, the server never answers", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.lines.clear();
        unsigned short port = 0;
        Socket listener(ListenOn(&port));
        // The layer's socket is the connecting one in each case, also where it plays the server:
        // the TLS role does not depend on which side opened the connection.
        Socket mine(ConnectTo(port));
        Socket peer(AcceptWithin(listener.s, 5000));
        ASSERT_NE(peer.s, INVALID_SOCKET);
        // Sent before the start, so the fragment already waits in the socket when the handshake
        // begins. The layer reads it, then has to wait for a rest that does not come.
        if (!c.peerSends.empty()) {
            ASSERT_EQ(send(peer.s, c.peerSends.data(), static_cast<int>(c.peerSends.size()), 0),
                      static_cast<int>(c.peerSends.size()));
        }
        CSslLayer tls;
        tls.SetHandshakeLimit(700);
        SocketWaits waits(mine.s, stop.get());
        SslParameters p = Server();
        DWORD start = GetTickCount();
        EXPECT_FALSE(c.server ? tls.StartServer(mine.s, &p, &waits, Loopback())
                              : tls.StartClient(mine.s, nullptr, &waits, Loopback()));
        DWORD took = GetTickCount() - start;
        EXPECT_EQ(tls.StartFailure(), static_cast<DWORD>(ERROR_TIMEOUT));
        // The 10 ms below the limit allow for the coarse steps of GetTickCount.
        EXPECT_GE(took, 690u);
        EXPECT_LT(took, 10000u);
        EXPECT_FALSE(tls.IsActive());
        ExpectLogged(c.server ? L"CSslLayer::Handshake: SSL accept not complete within 700 ms, timeout"
                              : L"CSslLayer::Handshake: SSL connect not complete within 700 ms, timeout");
        // Waited for the socket, not in a poll: a handful of wakes at most.
        EXPECT_LE(waits.waits, 4);
    }
}

// Both roles in one process, each on its own thread, data both ways; a
// second start on an active layer succeeds at once.
TEST_F(TlsLayer, LayerAgainstItselfWithMutualAuthentication) {
    LoopbackEnds ends(stop.get());
    ASSERT_NE(ends.server.s, INVALID_SOCKET);
    CSslLayer serverTls, clientTls;
    SslParameters sp = Server("server.pem", "server.key", "ca.pem", true, "crl.pem");
    SslParameters cp = Client("ca.pem", true, "client.pem", "client.key");
    ASSERT_TRUE(HandshakeBoth(ends, serverTls, sp, clientTls, &cp));

    DWORD start = GetTickCount();
    EXPECT_TRUE(clientTls.StartClient(ends.client.s, &cp, &ends.clientWaits, Loopback()));
    EXPECT_LT(GetTickCount() - start, 100u);

    ASSERT_TRUE(WriteAll(clientTls, ends.client.s, "from the client\n"));
    EXPECT_EQ(ReadUntil(serverTls, ends.server.s, "\n"), "from the client\n");
    ASSERT_TRUE(WriteAll(serverTls, ends.server.s, "from the server\n"));
    EXPECT_EQ(ReadUntil(clientTls, ends.client.s, "\n"), "from the server\n");
    DWORD size = 0;
    EXPECT_EQ(PeerCN(serverTls, &size), L"kclient");
    EXPECT_EQ(PeerCN(clientTls, &size), L"localhost");

    // A close sends close_notify: the peer reads a clean end.
    serverTls.Close();
    char buf[16];
    int n = -1;
    testenv::WaitFor([&] {
        n = clientTls.SslRead(buf, sizeof(buf));
        return n != -1 || WSAGetLastError() != WSAEWOULDBLOCK;
    }, 5000);
    EXPECT_EQ(n, 0);
}

// The far end's socket ends without close_notify: the read fails with its
// own code and a logged reason, and the session is gone.
TEST_F(TlsLayer, AnEndWithoutCloseNotifyIsNoCleanEnd) {
    LoopbackEnds ends(stop.get());
    ASSERT_NE(ends.server.s, INVALID_SOCKET);
    CSslLayer serverTls, clientTls;
    SslParameters sp = Server();
    ASSERT_TRUE(HandshakeBoth(ends, serverTls, sp, clientTls, nullptr));
    ASSERT_TRUE(WriteAll(serverTls, ends.server.s, "the start\n"));
    serverTls.Release();
    closesocket(ends.server.s);
    ends.server.s = INVALID_SOCKET;
    EXPECT_EQ(ReadUntil(clientTls, ends.client.s, "\n"), "the start\n");
    char buf[16];
    int n = 0;
    int err = 0;
    testenv::WaitFor([&] {
        n = clientTls.SslRead(buf, sizeof(buf));
        err = WSAGetLastError();
        return n != -1 || err != WSAEWOULDBLOCK;
    }, 5000);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, CSslLayer::kTruncatedStream);
    ExpectLogged(L"CSslLayer::SslRead: the peer ended the connection without close_notify");
    EXPECT_FALSE(clientTls.IsActive());
}

// Two threads switching the same connection at once end up with one session.
TEST_F(TlsLayer, TwoStartsAtOnceShareOneSession) {
    LoopbackEnds ends(stop.get());
    ASSERT_NE(ends.server.s, INVALID_SOCKET);
    CSslLayer serverTls, clientTls;
    SslParameters sp = Server();
    bool serverOk = false, secondOk = false;
    std::thread serverThread([&] { serverOk = serverTls.StartServer(ends.server.s, &sp, &ends.serverWaits, Loopback()); });
    std::thread second([&] { secondOk = clientTls.StartClient(ends.client.s, nullptr, &ends.clientWaits, Loopback()); });
    bool firstOk = clientTls.StartClient(ends.client.s, nullptr, &ends.clientWaits, Loopback());
    second.join();
    serverThread.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
    ASSERT_TRUE(serverOk);
    ASSERT_TRUE(WriteAll(serverTls, ends.server.s, "one session\n"));
    EXPECT_EQ(ReadUntil(clientTls, ends.client.s, "\n"), "one session\n");
}

// The shared contexts are bounded: one set past the cap makes the least
// recently used one go, and only that one.
TEST(TlsSharedContexts, OneSetPastTheCapDropsTheLeastRecentlyUsed) {
    ASSERT_TRUE(ssltls::InitLibrary());
    namespace sc = ssltls::shared_contexts;
    sc::Clear();
    const size_t kSets = sc::kMaxSets + 1;
    std::vector<ssltls::ContextFiles> files(kSets);
    std::vector<std::wstring> made;
    for (size_t i = 0; i < kSets; ++i) {
        const std::wstring name = testenv::BinaryDir() + L"\\shared-ca-" + std::to_wstring(GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(i) + L".pem";
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        made.push_back(name);
        files[i].ca.assign(name.begin(), name.end());  // the test folder's path is ASCII
    }
    for (size_t i = 0; i < kSets; ++i) {
        ssltls::FileStamp stamp;
        ssltls::ContextSet found;
        ASSERT_FALSE(sc::Find(files[i], &stamp, &found)) << i;
        ssltls::OwnedSslCtx ctx(ssltls::NewContext());
        ASSERT_TRUE(ctx.valid());
        sc::Store(files[i], stamp, ctx.get(), nullptr, nullptr);
        EXPECT_EQ(sc::Count(), std::min(i + 1, sc::kMaxSets)) << i;
        if (i == 1) {
            // The first set is used again, so the second is the oldest when the cap is passed.
            ssltls::FileStamp again;
            EXPECT_TRUE(sc::Find(files[0], &again, &found));
        }
    }
    EXPECT_EQ(sc::kMaxSets, 16u);
    for (size_t i = 0; i < kSets; ++i) {
        ssltls::FileStamp stamp;
        ssltls::ContextSet found;
        EXPECT_EQ(sc::Find(files[i], &stamp, &found), i != 1) << "set " << i;
    }
    sc::Clear();
    for (const std::wstring& name : made) DeleteFileW(name.c_str());
}

}  // namespace
