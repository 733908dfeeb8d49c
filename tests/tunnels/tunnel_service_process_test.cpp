// Tunnels through the DLL against sessionsvc.exe: a tunnel listener that
// takes real TCP clients, a tunnel connect to a real TCP server, the far
// side's close, open failures and the accepted-again notice driven through
// the service's control interface.
#include "TunnelProcessTest.h"

#include <thread>

using namespace tunneltest;
using namespace tcppeers;

namespace {

class ServiceProcess : public TunnelProcessTest {};

TEST_F(ServiceProcess, TunnelListenerTakesRealTcpClients) {
    const std::wstring g = FreshGuidText();
    // The service must already run with this GUID, because the record below names that session as
    // the far side of the tunnel.
    StartService({g});
    Record rec = Endpoint(g, 3389);
    const KSHANDLE listener = api.KsListenFromW(rec.get());
    ASSERT_NE(listener, 0u) << GetLastError();
    EventRecorder& events = NewRecorder();
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(listener, kAllEvents, RecordEvent, events.Context()));
    // The service maps the record's port 3389 to a TCP port of its own choosing; clients have to
    // dial the mapped one. Zero means no listener was opened.
    const unsigned short tcpPort = MappedPort(g, 3389);
    ASSERT_NE(tcpPort, 0) << service.Output();

    RawSocket client = RawConnect(tcpPort);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(events.WaitFor(CONN_EVENT_CONNECTED, 5000)) << events.Describe();
    // A nonzero value is planted first, so the zero checked below must come from
    // KsGetConnectionHandle and can't be left over from an earlier call.
    SetLastError(0xDEAD);
    const KSHANDLE conn = api.KsGetConnectionHandle(listener);
    ASSERT_NE(conn, 0u) << GetLastError();
    EXPECT_EQ(GetLastError(), 0u);

    // The listener and the connection taken from it report different states: 2 for the one that
    // listens, 1 for the one that carries data.
    DWORD state = 0;
    ASSERT_TRUE(api.KsGetConnectionState(listener, &state));
    EXPECT_EQ(state, 2u);
    ASSERT_TRUE(api.KsGetConnectionState(conn, &state));
    EXPECT_EQ(state, 1u);
    // Both ports start at 7, so the zeros below show that the failing call still writes its
    // outputs.
    DWORD localPort = 7, remotePort = 7;
    EXPECT_FALSE(api.KsGetTcpConnectionInfo(conn, nullptr, &localPort, nullptr, &remotePort));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
    EXPECT_EQ(localPort, 0u);
    EXPECT_EQ(remotePort, 0u);

    // Different seeds and lengths for the two directions, so bytes that came back on the wrong
    // side would not match.
    const std::vector<char> up = tcppeers::Pattern(1, 300000), down = tcppeers::Pattern(2, 200000);
    ASSERT_TRUE(RawSendAll(client.get(), up.data(), up.size()));
    std::vector<char> got;
    ASSERT_EQ(ReadExactly(conn, up.size(), &got), 0u);
    EXPECT_EQ(FirstMismatch(got, up), -1);
    ASSERT_EQ(WriteAll(conn, down.data(), down.size()), 0u);
    EXPECT_EQ(FirstMismatch(RawRecv(client.get(), down.size()), down), -1);

    // The TCP client sends 50 bytes and goes: they are read, then the handle is gone.
    ASSERT_TRUE(RawSendAll(client.get(), up.data(), 50));
    client.reset();
    char buf[100];
    // n goes in as the room in buf and comes out as the bytes read: 100 in, 50 out. The data sent
    // before the close must still be delivered.
    DWORD n = 100;
    ASSERT_TRUE(api.KsReadData(conn, buf, &n, 5000)) << GetLastError();
    EXPECT_EQ(n, 50u);
    EXPECT_EQ(memcmp(buf, up.data(), 50), 0);
    EXPECT_FALSE(api.KsGetConnectionState(conn, &state));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    api.KsCloseConnection(listener);
    EXPECT_EQ(GetLastError(), 0u);
}

TEST_F(ServiceProcess, TunnelConnectReachesARealTcpServerAndOpenFailuresGiveEvents) {
    const std::wstring g = FreshGuidText();
    StartService({g});
    RawListener server;
    Record rec = Endpoint(g, server.Port());
    // FALSE asks for a synchronous open, so a nonzero handle already stands for an open tunnel and
    // data can be written without waiting for an event.
    const KSHANDLE conn = api.KsConnectTo(rec.get(), FALSE, 1);
    ASSERT_NE(conn, 0u) << GetLastError();
    RawSocket peer = server.Accept();
    ASSERT_TRUE(peer.valid());
    const std::vector<char> data = tcppeers::Pattern(3, 100000);
    ASSERT_EQ(WriteAll(conn, data.data(), data.size()), 0u);
    EXPECT_EQ(FirstMismatch(RawRecv(peer.get(), data.size()), data), -1);
    ASSERT_TRUE(RawSendAll(peer.get(), data.data(), data.size()));
    std::vector<char> got;
    ASSERT_EQ(ReadExactly(conn, data.size(), &got), 0u);
    EXPECT_EQ(FirstMismatch(got, data), -1);
    // The library closes: the TCP peer sees the end.
    api.KsCloseConnection(conn);
    EXPECT_TRUE(RawRecv(peer.get(), 1, 5000).empty());

    struct Case {
        const char* status;
        DWORD event;
    };
    // The service is told which status to answer the next open with: 1 must show up as an error
    // event, 5 as a closed event.
    for (const Case& c : {Case{"1", CONN_EVENT_ERROR}, Case{"5", CONN_EVENT_CLOSED}}) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(service.Command("open-result " + Narrow(g) + " " + c.status));
        const KSHANDLE async = api.KsConnectTo(rec.get(), TRUE, 1);
        ASSERT_NE(async, 0u) << GetLastError();
        EventRecorder& events = NewRecorder();
        // The callback is registered after the open has started, so the failure may come before or
        // after this line; the event must arrive in both cases.
        ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(async, kAllEvents, RecordEvent, events.Context()));
        ASSERT_TRUE(events.WaitFor(c.event, 5000)) << events.Describe();
        // One event in total: the failed open reports neither a connect before it nor a second
        // ending after it.
        EXPECT_EQ(events.Total(), 1);
        api.KsCloseConnection(async);
    }
    // A refused synchronous open answers with the service's status.
    ASSERT_TRUE(service.Command("open-result " + Narrow(g) + " 1225"));
    EXPECT_EQ(api.KsConnectTo(rec.get(), FALSE, 1), 0u);
    EXPECT_EQ(GetLastError(), 1225u);
}

TEST_F(ServiceProcess, FarSideCloseAndAcceptedAgainEndTheConnection) {
    const std::wstring g = FreshGuidText();
    StartService({g});
    Record rec = Endpoint(g, 3389);
    const KSHANDLE listener = api.KsListenFromW(rec.get());
    ASSERT_NE(listener, 0u);
    const unsigned short tcpPort = MappedPort(g, 3389);
    std::vector<KSHANDLE> conns;
    std::vector<RawSocket> clients;
    // Each client is taken before the next one dials. Nothing waits for a connected event here, so
    // the test relies on KsGetConnectionHandle to wait for the client. The clients vector keeps
    // the sockets open, so the endings below can't come from them.
    for (int i = 0; i < 2; ++i) {
        clients.push_back(RawConnect(tcpPort));
        const KSHANDLE c = api.KsGetConnectionHandle(listener);
        ASSERT_NE(c, 0u);
        conns.push_back(c);
    }
    std::string answer;
    ASSERT_TRUE(service.Command("conns " + Narrow(g), &answer));
    // "ok ID:PORT ID:PORT"
    std::vector<DWORD> ids;
    // Each space is followed by an ID, and atoi stops at the colon. With "ok 5:3389 6:3389" the
    // spaces at 2 and 9 give 5 and 6.
    for (size_t at = answer.find(' '); at != std::string::npos; at = answer.find(' ', at + 1))
        ids.push_back(static_cast<DWORD>(atoi(answer.c_str() + at + 1)));
    // Must hold before ids[0] and ids[1] are used below.
    ASSERT_EQ(ids.size(), 2u) << answer;
    EventRecorder& events = NewRecorder();
    for (KSHANDLE c : conns) ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(c, kAllEvents, RecordEvent, events.Context()));
    // One closed by the far side, the other by an accepted notice with 183.
    ASSERT_TRUE(service.Command("close " + Narrow(g) + " " + std::to_string(ids[0])));
    ASSERT_TRUE(service.Command("accepted " + Narrow(g) + " 3389 183 " + std::to_string(ids[1])));
    // One recorder serves both handles, so two closed events are awaited. After that it doesn't
    // matter which ID belonged to which handle: conns[1] has ended either way.
    ASSERT_TRUE(events.WaitFor(CONN_EVENT_CLOSED, 5000, 2)) << events.Describe() << " " << answer;
    // The accepted notice for a known ID must not be reported as a new connection.
    EXPECT_EQ(events.Count(CONN_EVENT_CONNECTED), 0);
    DWORD state = 0;
    EXPECT_FALSE(api.KsGetConnectionState(conns[1], &state));
    api.KsCloseConnection(listener);
}

}  // namespace
