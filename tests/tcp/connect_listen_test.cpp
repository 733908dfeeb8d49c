// Connecting, listening and accepting through the exports, with plain
// Winsock peers and with the library on both ends; handles and their kinds.
#include "tcp/TcpTestFixture.h"

#include <atomic>
#include <functional>
#include <map>

using namespace tcppeers;

namespace {

// Swaps the two bytes on a little-endian machine: port 5000 is 0x1388 and becomes 0x8813, or
// 34835. KsGetTcpConnectionInfo is expected to report ports in this form, so they can't be
// compared with plain port numbers.
WORD NetworkOrder(unsigned short port) { return htons(port); }

// The socket in this process that listens on the port: sockets are handles,
// so every handle value is asked for its address. INVALID_SOCKET when none.
SOCKET ListeningSocketOn(unsigned short port) {
    // Handle values are multiples of 4, so a step of 4 misses none below the limit of 0x10000.
    // Values that are not sockets make getsockname fail and are passed over.
    for (UINT_PTR value = 4; value < 0x10000; value += 4) {
        SOCKET s = static_cast<SOCKET>(value);
        sockaddr_in addr = {};
        int len = sizeof(addr);
        // The port is compared in network order, as sin_port holds it.
        if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
            addr.sin_port != htons(port))
            continue;
        // A matching port is not enough: sockets accepted from a listener have the same local port
        // as the listener itself. SO_ACCEPTCONN is true for the listening one only.
        BOOL listening = FALSE;
        // getsockname wrote the address length into len, so it has to be set again to the size of
        // the BOOL.
        len = sizeof(listening);
        if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len) == 0 && listening)
            return s;
    }
    return INVALID_SOCKET;
}

// The socket in this process with these local and peer ports, or INVALID_SOCKET.
SOCKET ConnectedSocketOn(unsigned short local, unsigned short peer) {
    for (UINT_PTR value = 4; value < 0x10000; value += 4) {
        SOCKET s = static_cast<SOCKET>(value);
        sockaddr_in addr = {};
        int len = sizeof(addr);
        if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
            addr.sin_port != htons(local))
            continue;
        len = sizeof(addr);
        if (getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_port == htons(peer)) return s;
    }
    return INVALID_SOCKET;
}

// A failed query gives -1, which differs from both 0 and 1, so it can't pass for an option that is
// merely off.
int IntOption(SOCKET s, int option) {
    int value = -1;
    int len = sizeof(value);
    return getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&value), &len) == 0 ? value : -1;
}

// Echo through an established library connection, data checked.
void ExpectEcho(DllApi& api, KSHANDLE h, size_t n, uint32_t seed) {
    // An ASSERT that fails in this helper leaves the helper only; the calling test carries on with
    // its next line.
    std::vector<char> sent = Pattern(seed, n);
    ASSERT_EQ(WriteAll(h, sent.data(), sent.size()), 0u);
    std::vector<char> back;
    ASSERT_EQ(ReadExactly(h, n, &back), 0u);
    EXPECT_EQ(FirstMismatch(sent, back), -1);
}

}  // namespace

TEST_F(TcpTest, ConnectorEchoesThroughRawWinsockPeer) {
    RawListener peer;
    // The thread works on the local peer through a pointer, so it has to be joined before peer
    // goes out of scope.
    std::thread echo = RawEchoOnce(&peer);
    EventRecorder& events = NewRecorder();
    KSHANDLE h = ConnectAndWait(peer.Port(), &events);
    ASSERT_NE(h, 0u) << events.Describe();
    EXPECT_EQ(State(h), CONN_EVENT_CONNECTED);
    // A large block, then a single byte on the same connection. The two use different seeds, so
    // that the second exchange has its own data.
    ExpectEcho(api, h, 1 << 20, 1);
    ExpectEcho(api, h, 1, 2);
    api.KsCloseConnection(h);
    EXPECT_EQ(GetLastError(), 0u);
    // Joined after the close, so the echo thread has to finish once the connection is gone;
    // otherwise the test would hang here.
    echo.join();
    // Counted at the very end: neither the transfers nor the close may have reported the
    // connection a second time.
    EXPECT_EQ(events.Count(CONN_EVENT_CONNECTED), 1) << events.Describe();
}

TEST_F(TcpTest, ListenerAcceptsRawWinsockConnector) {
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    EventRecorder& listenEvents = NewRecorder();
    // Registered before the peer connects, so that the event of its connection reaches the
    // recorder.
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(listener, kAllEvents, RecordEvent, listenEvents.Context()));

    RawSocket peer = RawConnect(port);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(listenEvents.WaitFor(CONN_EVENT_CONNECTED, 10000)) << listenEvents.Describe();
    // The event on the listener says that a connection has come in; this call then turns it into a
    // handle of its own for reading and writing.
    KSHANDLE h = api.KsGetConnectionHandle(listener);
    ASSERT_NE(h, 0u) << GetLastError();
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(State(h), 0u) << "an accepted connection fires no event of its own";

    std::vector<char> in = Pattern(3, 300000);
    ASSERT_TRUE(RawSendAll(peer.get(), in.data(), in.size()));
    std::vector<char> got;
    ASSERT_EQ(ReadExactly(h, in.size(), &got), 0u);
    EXPECT_EQ(FirstMismatch(in, got), -1);

    // Another seed and length than the incoming data, so bytes handed back from the wrong
    // direction would not match.
    std::vector<char> out = Pattern(4, 200000);
    ASSERT_EQ(WriteAll(h, out.data(), out.size()), 0u);
    EXPECT_EQ(FirstMismatch(out, RawRecv(peer.get(), out.size())), -1);
}

TEST_F(TcpTest, LibraryOnBothEndsExchangesBothWays) {
    DllPair pair;
    ASSERT_TRUE(MakeDllPair(&pair));
    std::vector<char> a = Pattern(5, 500000);
    std::vector<char> b = Pattern(6, 70000);
    // Both ends write before either one reads, all on one thread. The writes must therefore finish
    // without a read call at the other end, or the test would stop here.
    ASSERT_EQ(WriteAll(pair.connector, a.data(), a.size()), 0u);
    ASSERT_EQ(WriteAll(pair.accepted, b.data(), b.size()), 0u);
    std::vector<char> gotA, gotB;
    ASSERT_EQ(ReadExactly(pair.accepted, a.size(), &gotA), 0u);
    ASSERT_EQ(ReadExactly(pair.connector, b.size(), &gotB), 0u);
    EXPECT_EQ(FirstMismatch(a, gotA), -1);
    EXPECT_EQ(FirstMismatch(b, gotB), -1);
}

TEST_F(TcpTest, HandlesCountFromFirstAfterInitWhicheverOperationMadeThem) {
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    // The number part starts at 1 under the 0x01000000 bit that marks TCP handles. Listener,
    // connector and accepted connection share one counter and get 1, 2 and 3 in the order of the
    // calls.
    ASSERT_EQ(listener, 0x01000001u);
    EventRecorder& events = NewRecorder();
    KSHANDLE connector = ConnectAndWait(port, &events);
    EXPECT_EQ(connector, 0x01000002u);
    KSHANDLE accepted = api.KsGetConnectionHandle(listener);
    EXPECT_EQ(accepted, 0x01000003u);

    // A failed listen consumes a number that is never seen.
    Record busy = LoopbackRecord(port);
    SetLastError(0);
    EXPECT_EQ(api.KsListenFromW(busy.get()), 0u);
    // The socket's reason: in use, or (Windows' answer when the holder is
    // exclusive, and Wine's) access denied.
    DWORD err = GetLastError();
    EXPECT_TRUE(err == WSAEADDRINUSE || err == WSAEACCES) << err;
    RawListener other;
    Record rec = LoopbackRecord(other.Port());
    // The refused listen used up 0x01000004, so this connect gets 5.
    EXPECT_EQ(api.KsConnectTo(rec.get(), TRUE, 1), 0x01000005u);
}

// A socket that asked to share addresses must not be able to take over the
// library's port, nor the library a port such a socket listens on. Wine on
// Linux refuses the takeover whatever the options, so the options the
// library put on its listening socket are read back as well.
TEST_F(TcpTest, ListenerClaimsItsPortExclusivelyAndIsNotSharedWithReuseAddressSockets) {
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    // The exports hand out only a KSHANDLE, so the socket behind it has to be searched for before
    // its options can be read.
    SOCKET own = ListeningSocketOn(port);
    ASSERT_NE(own, INVALID_SOCKET) << "no socket of this process listens on " << port;
    EXPECT_EQ(IntOption(own, SO_EXCLUSIVEADDRUSE), 1);
    EXPECT_EQ(IntOption(own, SO_REUSEADDR), 0);
    EXPECT_FALSE(testenv::CanListenOnPort(port, SO_REUSEADDR))
        << "a SO_REUSEADDR socket took over the library's listening port";

    // Now the other way round: a plain socket with SO_REUSEADDR holds a port and the library tries
    // to listen on it.
    SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int on = 1;
    // The option has to be set before bind, because that is where address sharing is decided.
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port in addr is still 0, so the system picks a free one; getsockname reads it back below
    // for the record.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(holder, 5), 0);
    int len = sizeof(addr);
    getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    Record busy = LoopbackRecord(ntohs(addr.sin_port));
    EXPECT_EQ(api.KsListenFromW(busy.get()), 0u);
    // Only some error is asked for here, since the code for a port in use differs between systems.
    EXPECT_NE(GetLastError(), 0u);
    closesocket(holder);
}

// Every connection's socket, accepted or connected, carries TCP_NODELAY and
// SO_KEEPALIVE and is non-blocking, read back from the sockets themselves.
TEST_F(TcpTest, AcceptedAndConnectedSocketsCarryTheirOptions) {
    DllPair pair;
    ASSERT_TRUE(MakeDllPair(&pair));
    DWORD connectorPort = 0, listenerPort = 0;
    ASSERT_TRUE(api.KsGetTcpConnectionInfo(pair.connector, nullptr, &connectorPort, nullptr, &listenerPort));
    const unsigned short local = ntohs(static_cast<WORD>(connectorPort));
    const unsigned short remote = ntohs(static_cast<WORD>(listenerPort));
    struct Case {
        const char* name;
        SOCKET s;
    };
    for (const Case& c : {Case{"connected", ConnectedSocketOn(local, remote)},
                          Case{"accepted", ConnectedSocketOn(remote, local)}}) {
        ASSERT_NE(c.s, INVALID_SOCKET) << c.name << ": no such socket in this process";
        int nodelay = 0;
        int len = sizeof(nodelay);
        ASSERT_EQ(getsockopt(c.s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &len), 0) << c.name;
        EXPECT_NE(nodelay, 0) << c.name;
        // Wine writes a single byte for this one: the rest stays 0.
        int keepAlive = 0;
        len = sizeof(keepAlive);
        ASSERT_EQ(getsockopt(c.s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&keepAlive), &len), 0) << c.name;
        EXPECT_NE(keepAlive, 0) << c.name;
        // A blocking socket would wait this long for nothing, a non-blocking one answers at once.
        DWORD limitMs = 2000;
        setsockopt(c.s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof(limitMs));
        char byte = 0;
        EXPECT_EQ(recv(c.s, &byte, 1, MSG_PEEK), SOCKET_ERROR) << c.name;
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK) << c.name << ": the socket blocks";
    }
}

TEST_F(TcpTest, ClosedHandleAnswersFileNotFoundEverywhere) {
    DllPair pair;
    ASSERT_TRUE(MakeDllPair(&pair));
    KSHANDLE h = pair.connector;
    // Only the connector is closed. Its stale value stays in h for the calls below, while the
    // accepted end remains open.
    api.KsCloseConnection(h);
    ASSERT_EQ(GetLastError(), 0u);

    char buf[8];
    DWORD count = sizeof(buf);
    DWORD state = 0;
    // Starts at a value other than 0, so that the check after the loop can tell a written 0 from
    // an untouched variable.
    DWORD port = 7;
    // Wraps calls of different shapes as one that returns BOOL, so a single loop can check them. A
    // returned handle of 0 counts as FALSE, and the close, which has no result to test, supplies
    // FALSE itself.
    struct Case {
        const char* name;
        std::function<BOOL()> call;
    } cases[] = {
        {"KsReadData", [&] { return api.KsReadData(h, buf, &count, 0); }},
        {"KsWriteData", [&] { return api.KsWriteData(h, buf, &count, 0); }},
        {"KsGetConnectionState", [&] { return api.KsGetConnectionState(h, &state); }},
        {"KsRegisterConnectionEventsCallback", [&] { return api.KsRegisterConnectionEventsCallback(h, 1, RecordEvent, 0); }},
        {"KsGetTcpConnectionInfo", [&] { return api.KsGetTcpConnectionInfo(h, nullptr, &port, nullptr, nullptr); }},
        {"KsGetConnectionHandle", [&] { return static_cast<BOOL>(api.KsGetConnectionHandle(h)); }},
        {"KsCloseConnection", [&] { api.KsCloseConnection(h); return FALSE; }},
    };
    for (const Case& c : cases) {
        // Set anew for each case: the code left by the case before is the expected one, so a call
        // that set nothing would otherwise pass.
        SetLastError(0xDEAD);
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << c.name;
    }
    EXPECT_EQ(port, 0u) << "ports are written on every path";
    // The other end still works.
    EXPECT_EQ(State(pair.accepted), 0u);
}

TEST_F(TcpTest, HandlesOfNoKindAreInvalidAndTunnelHandlesUnknown) {
    char buf[8];
    struct Expect {
        // The first two values carry no known kind and are invalid as such. 0x00800001 has the
        // tunnel kind with number 1, which no call here has made, so it is well formed but not
        // found.
        KSHANDLE handle;
        DWORD code;  // for read, write, state, callbacks, accept, close
    } handles[] = {{0, ERROR_INVALID_PARAMETER}, {0x00400000, ERROR_INVALID_PARAMETER}, {0x00800001, ERROR_FILE_NOT_FOUND}};
    for (const Expect& e : handles) {
        DWORD count = sizeof(buf);
        DWORD state = 0;
        SetLastError(0xDEAD);
        EXPECT_FALSE(api.KsReadData(e.handle, buf, &count, 0));
        EXPECT_EQ(GetLastError(), e.code) << std::hex << e.handle;
        EXPECT_FALSE(api.KsWriteData(e.handle, buf, &count, 0));
        EXPECT_EQ(GetLastError(), e.code) << std::hex << e.handle;
        EXPECT_FALSE(api.KsGetConnectionState(e.handle, &state));
        EXPECT_EQ(GetLastError(), e.code) << std::hex << e.handle;
        EXPECT_FALSE(api.KsRegisterConnectionEventsCallback(e.handle, 1, RecordEvent, 0));
        EXPECT_EQ(GetLastError(), e.code) << std::hex << e.handle;
        EXPECT_EQ(api.KsGetConnectionHandle(e.handle), 0u);
        EXPECT_EQ(GetLastError(), e.code) << std::hex << e.handle;
        api.KsCloseConnection(e.handle);
        EXPECT_EQ(GetLastError(), e.code) << std::hex << e.handle;

        // No socket addresses without the TCP bit; both ports still written.
        DWORD local = 5, remote = 5;
        // Here the three handles get the same code: the kind is refused before it matters whether
        // a tunnel with that number exists.
        EXPECT_FALSE(api.KsGetTcpConnectionInfo(e.handle, nullptr, &local, nullptr, &remote));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FUNCTION_FAILED)) << std::hex << e.handle;
        EXPECT_EQ(local, 0u);
        EXPECT_EQ(remote, 0u);
        // A marker that must survive the call, unlike the codes above that each call has to set.
        SetLastError(0xBEEF);
        EXPECT_FALSE(api.KsSslEnable(e.handle, nullptr));
        EXPECT_EQ(GetLastError(), 0xBEEFu) << "TLS exports leave the last error";
    }
}

TEST_F(TcpTest, RecordsThatCannotBeUsedAreRefused) {
    SetLastError(0);
    EXPECT_EQ(api.KsConnectTo(nullptr, TRUE, 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(api.KsConnectToEx(nullptr, TRUE, 1, 5000), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(api.KsListenFromW(nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The record has a port but a protocol type that neither connect nor listen takes, and both
    // answer as they do for a null record.
    ProtocolParameter odd = {};
    odd.iTypeProtocol = 4;
    odd.dwPort = 80;
    EXPECT_EQ(api.KsConnectTo(&odd, TRUE, 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(api.KsListenFromW(&odd), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A tunnel record whose session pipe nobody serves: not connected.
    ProtocolParameter* tunnel = nullptr;
    // Resolving succeeds although no such session exists; the failure shows only when the record
    // is used to connect or listen.
    ASSERT_TRUE(api.KsResolveAddressW(KS_PROTOCOL_TUNNEL, L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 7, &tunnel));
    EXPECT_EQ(api.KsConnectTo(tunnel, TRUE, 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    EXPECT_EQ(api.KsListenFromW(tunnel), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    // The record was allocated by the library and goes back through its own export, after the last
    // call that uses it.
    api.KsFreeProtocolParameter(tunnel);

    // None of them took a TCP handle.
    RawListener peer;
    Record rec = LoopbackRecord(peer.Port());
    // The number is still 1 after seven refused calls, so such records are turned away before a
    // number is taken. A listen that fails on a busy port, by contrast, does use one up.
    EXPECT_EQ(api.KsConnectTo(rec.get(), TRUE, 1), 0x01000001u);
}

TEST_F(TcpTest, ConnectionInfoIsInNetworkOrder) {
    RawListener peer;
    EventRecorder& events = NewRecorder();
    KSHANDLE h = ConnectAndWait(peer.Port(), &events);
    ASSERT_NE(h, 0u);
    // The accepted end is needed for getpeername, which tells the library's local port from the
    // far side, independently of what the library reports.
    RawSocket remoteEnd = peer.Accept();
    ASSERT_TRUE(remoteEnd.valid());
    sockaddr_in farPeer = {};
    int len = sizeof(farPeer);
    ASSERT_EQ(getpeername(remoteEnd.get(), reinterpret_cast<sockaddr*>(&farPeer), &len), 0);

    DWORD la = 0, lp = 0, ra = 0, rp = 0;
    ASSERT_TRUE(api.KsGetTcpConnectionInfo(h, &la, &lp, &ra, &rp)) << GetLastError();
    EXPECT_EQ(GetLastError(), 0u);
    // In memory the address is the bytes 7F 00 00 01; read as a little-endian DWORD that gives
    // 0x0100007F.
    EXPECT_EQ(ra, 0x0100007Fu) << "127.0.0.1 with the first octet in the lowest byte";
    EXPECT_EQ(la, 0x0100007Fu);
    EXPECT_EQ(rp, static_cast<DWORD>(NetworkOrder(peer.Port())));
    // sin_port is in network order already, so it is compared without another swap.
    EXPECT_EQ(lp, static_cast<DWORD>(farPeer.sin_port));
    // Every pointer may be null.
    EXPECT_TRUE(api.KsGetTcpConnectionInfo(h, nullptr, nullptr, nullptr, nullptr));

    // A listener has no peer: no addresses, ports 0.
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    // Both ports start at 9 so that the zeros expected after the failing call must have been
    // written by it.
    lp = rp = 9;
    EXPECT_FALSE(api.KsGetTcpConnectionInfo(listener, nullptr, &lp, nullptr, &rp));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
    EXPECT_EQ(lp, 0u);
    EXPECT_EQ(rp, 0u);
}

// Port 443 is privileged on the Linux side; run it where the peer can bind it.
TEST_F(TcpTest, RemotePort443ReadsAs47873) {
    // The raw socket below is made before any library call of this test, and Winsock has to be
    // started for it.
    testenv::EnsureWinsock();
    RawSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(443);
    // A port that is taken or not permitted says nothing about the library, so the test is
    // skipped, not failed.
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s.get(), 4) != 0) {
        GTEST_SKIP() << "port 443 cannot be bound here (" << WSAGetLastError() << ")";
    }
    EventRecorder& events = NewRecorder();
    // Nobody accepts on the raw socket. The system completes the handshake for a listening socket
    // by itself, so the connect still succeeds.
    KSHANDLE h = ConnectAndWait(443, &events);
    ASSERT_NE(h, 0u) << events.Describe();
    DWORD rp = 0;
    ASSERT_TRUE(api.KsGetTcpConnectionInfo(h, nullptr, nullptr, nullptr, &rp));
    // 443 is 0x01BB; with its bytes swapped it is 0xBB01, which is 47873.
    EXPECT_EQ(rp, 47873u);
}

TEST_F(TcpTest, CloseTwiceThenFileNotFound) {
    RawListener peer;
    Record rec = LoopbackRecord(peer.Port());
    KSHANDLE h = api.KsConnectTo(rec.get(), TRUE, 1);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(GetLastError(), 0u);
    // Closed without waiting for the outcome of the connect: the handle is valid as soon as
    // KsConnectTo has returned it.
    api.KsCloseConnection(h);
    EXPECT_EQ(GetLastError(), 0u);
    api.KsCloseConnection(h);
    // The first close took the handle out of use, so the second finds nothing under that number.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(TcpTest, ListenerReportsEachIncomingConnection) {
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    EventRecorder& events = NewRecorder();
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(listener, kAllEvents, RecordEvent, events.Context()));
    // Keeps the earlier peers open while later ones connect, so that the listener serves several
    // live connections.
    std::vector<RawSocket> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(RawConnect(port));
        // The recorder is never emptied, so connection i is there once i + 1 events have been
        // counted.
        ASSERT_TRUE(events.WaitFor(CONN_EVENT_CONNECTED, 10000, i + 1)) << "connection " << i << " " << events.Describe();
        KSHANDLE h = api.KsGetConnectionHandle(listener);
        ASSERT_NE(h, 0u) << GetLastError();
        // Each peer sends its own letter, a, b or c, which shows that the handle just fetched
        // belongs to this peer and not to an earlier one.
        char c = static_cast<char>('a' + i);
        ASSERT_TRUE(RawSendAll(peers.back().get(), &c, 1));
        std::vector<char> got;
        ASSERT_EQ(ReadExactly(h, 1, &got), 0u);
        EXPECT_EQ(got[0], c);
    }
    EXPECT_EQ(State(listener), CONN_EVENT_CONNECTED);
}

// A burst larger than what a listener takes ahead of its host: the first 200
// are announced at once, the rest once the host takes some; every accepted
// connection names its own peer and carries that peer's bytes.
TEST_F(TcpTest, ABurstBeyondWhatIsTakenAheadIsAcceptedWhenTheHostTakesIt) {
    const int kTakenAhead = 200;
    const int kBurst = kTakenAhead + 10;
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    EventRecorder& events = NewRecorder();
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(listener, CONN_EVENT_CONNECTED, RecordEvent, events.Context()));
    std::map<WORD, size_t> peerByPort;  // the raw peer's port, in network order
    std::vector<RawSocket> peers;
    for (int i = 0; i < kBurst; ++i) {
        peers.push_back(RawConnect(port));
        ASSERT_TRUE(peers.back().valid()) << "connection " << i;
        sockaddr_in addr = {};
        int len = sizeof(addr);
        ASSERT_EQ(getsockname(peers.back().get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
        peerByPort[addr.sin_port] = peers.size() - 1;
    }
    ASSERT_TRUE(events.WaitFor(CONN_EVENT_CONNECTED, 20000, kTakenAhead)) << events.Describe().substr(0, 200);
    std::vector<bool> seen(peers.size(), false);
    for (int i = 0; i < kBurst; ++i) {
        KSHANDLE h = api.KsGetConnectionHandle(listener);
        ASSERT_NE(h, 0u) << "accept " << i << ": " << GetLastError();
        DWORD remoteAddress = 0, remotePort = 0;
        ASSERT_TRUE(api.KsGetTcpConnectionInfo(h, nullptr, nullptr, &remoteAddress, &remotePort)) << "accept " << i;
        EXPECT_EQ(remoteAddress, htonl(INADDR_LOOPBACK)) << "accept " << i;
        auto peer = peerByPort.find(static_cast<WORD>(remotePort));
        ASSERT_NE(peer, peerByPort.end()) << "accept " << i << " names no peer of the burst";
        EXPECT_FALSE(seen[peer->second]) << "accept " << i << " names a peer accepted before";
        seen[peer->second] = true;
        char c = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(RawSendAll(peers[peer->second].get(), &c, 1));
        std::vector<char> got;
        ASSERT_EQ(ReadExactly(h, 1, &got), 0u) << "accept " << i;
        EXPECT_EQ(got[0], c) << "accept " << i;
        api.KsCloseConnection(h);
    }
    EXPECT_TRUE(events.WaitFor(CONN_EVENT_CONNECTED, 10000, kBurst)) << events.Count(CONN_EVENT_CONNECTED);
    EXPECT_EQ(events.Count(CONN_EVENT_CONNECTED), kBurst);
    // The slots that waited take connections again, one by one.
    for (int i = 0; i < 8; ++i) {
        RawSocket peer = RawConnect(port);
        ASSERT_TRUE(events.WaitFor(CONN_EVENT_CONNECTED, 10000, kBurst + i + 1)) << "connection " << i << " after";
        KSHANDLE h = api.KsGetConnectionHandle(listener);
        ASSERT_NE(h, 0u) << "accept " << i << " after: " << GetLastError();
        char c = static_cast<char>('A' + i);
        ASSERT_TRUE(RawSendAll(peer.get(), &c, 1));
        std::vector<char> got;
        ASSERT_EQ(ReadExactly(h, 1, &got), 0u) << "accept " << i << " after";
        EXPECT_EQ(got[0], c);
        api.KsCloseConnection(h);
    }
    EXPECT_EQ(events.Count(CONN_EVENT_CONNECTED), kBurst + 8);
    api.KsCloseConnection(listener);
}

TEST_F(TcpTest, ClosingAListenerReleasesAnAcceptWaitingWithoutLimit) {
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    testenv::Signal entering, returned;
    // Starts at 1, so the 0 expected later has to come from the call in the thread.
    KSHANDLE got = 1;
    DWORD err = 0;
    std::thread waiter([&] {
        // Set just before the call, so it shows only that the thread is about to wait. The 300 ms
        // check below gives it time to get into the wait.
        entering.Set();
        got = api.KsGetConnectionHandle(listener);
        // The last error is kept per thread, so it has to be copied here, and before Set can
        // change it.
        err = GetLastError();
        returned.Set();
    });
    ASSERT_TRUE(entering.WaitFor(10000));
    EXPECT_FALSE(returned.WaitFor(300)) << "the accept should still wait";
    api.KsCloseConnection(listener);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(returned.WaitFor(10000)) << "the accept still waits after the close";
    // got and err are read only after the join, when the waiter can no longer write them.
    waiter.join();
    EXPECT_EQ(got, 0u);
    // The code every other call stopped by a close gives, not a "try again".
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_NOT_CONNECTED));
    // It was waiting on the listener, and took the next handle number before
    // the close.
    RawListener peer;
    Record rec = LoopbackRecord(peer.Port());
    // The listener was 1 and the accept that never delivered a connection was 2, so the next
    // handle is 3.
    EXPECT_EQ(api.KsConnectTo(rec.get(), TRUE, 1), 0x01000003u);
}
