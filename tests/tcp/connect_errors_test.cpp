// Connects that cannot succeed: what the caller sees at once and as events.
#include "tcp/TcpTestFixture.h"

using namespace tcppeers;

namespace {

// A port whose refusal comes only when the test says so: the listener's
// queue is full (backlog 0, one connection waiting), so a connect's SYN goes
// unanswered; once the listener closes, the retried SYN is refused. The
// callback is thus registered before the refusal can happen.
class RefusesLater {
public:
    RefusesLater() {
        testenv::EnsureWinsock();
        m_listener.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listener.get(), 0);
        int len = sizeof(addr);
        getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_filler = RawConnect(m_port);
    }
    unsigned short Port() const { return m_port; }
    bool Ready() const { return m_listener.valid() && m_filler.valid(); }
    void Refuse() {
        m_listener.reset();
        m_filler.reset();
    }

private:
    RawSocket m_listener;
    RawSocket m_filler;
    unsigned short m_port = 0;
};

}  // namespace

TEST_F(TcpTest, OneAttemptToAClosedPortIsRefusedThenFailed) {
    for (DWORD attempts : {0u, 1u}) {
        RefusesLater port;
        ASSERT_TRUE(port.Ready());
        Record rec = LoopbackRecord(port.Port());
        SetLastError(0xDEAD);
        KSHANDLE h = api.KsConnectTo(rec.get(), TRUE, attempts);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(GetLastError(), 0u) << "the failure arrives as events";
        EventRecorder& events = NewRecorder();
        ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, kAllEvents, RecordEvent, events.Context()));
        EXPECT_EQ(events.Total(), 0) << "refused before the port refused: " << events.Describe();
        port.Refuse();
        // The SYN is sent again after about 1 s (3 s, 7 s if that one is lost too).
        ASSERT_TRUE(events.WaitFor(CONN_EVENT_FAILED, 20000)) << events.Describe();
        Sleep(100);
        auto seen = events.Events();
        ASSERT_EQ(seen.size(), 2u) << "attempts " << attempts << ": " << events.Describe();
        EXPECT_EQ(seen[0].event, CONN_EVENT_REFUSED);
        EXPECT_EQ(seen[1].event, CONN_EVENT_FAILED);
        EXPECT_EQ(State(h), CONN_EVENT_FAILED);
        api.KsCloseConnection(h);
        EXPECT_EQ(GetLastError(), 0u) << "a failed connector stays registered until closed";
    }
}

TEST_F(TcpTest, HostThatIsNotADottedAddressFails) {
    // Names are resolved by KsResolveAddressW; the record's text goes to inet_addr as is.
    ProtocolParameter rec = {};
    rec.iTypeProtocol = KS_PROTOCOL_TCP;
    wcscpy(rec.szAddress, L"not-an-address");
    rec.dwPort = testenv::FreeTcpPort();
    KSHANDLE h = api.KsConnectTo(&rec, TRUE, 1);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(GetLastError(), 0u);
    EventRecorder& events = NewRecorder();
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, kAllEvents, RecordEvent, events.Context()));
    ASSERT_TRUE(events.WaitFor(CONN_EVENT_FAILED, 30000)) << events.Describe();
    EXPECT_EQ(events.Count(CONN_EVENT_CONNECTED), 0);
}

TEST_F(TcpTest, ConnectToExRemembersPortsAndConnectsLikeConnectTo) {
    RawListener peer;
    Record rec = LoopbackRecord(peer.Port());
    KSHANDLE h = api.KsConnectToEx(rec.get(), TRUE, 1, 0x10000 + 7000);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(testenv::WaitFor([&] { return State(h) == CONN_EVENT_CONNECTED; }, 10000));
    EXPECT_TRUE(peer.Accept().valid());
}
