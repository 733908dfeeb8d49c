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
    RefusesLater() : m_listener(0), m_filler(RawConnect(m_listener.Port())) {}
    unsigned short Port() const { return m_listener.Port(); }
    bool Ready() const { return m_filler.valid(); }
    void Refuse() {
        m_listener.Close();
        m_filler.reset();
    }

private:
    RawListener m_listener;
    RawSocket m_filler;
};

}  // namespace

TEST_F(TcpTest, OneAttemptToAClosedPortIsRefusedThenFailed) {
    for (DWORD attempts : {0u, 1u}) {
        RefusesLater port;
        ASSERT_TRUE(port.Ready());
        Record rec = LoopbackRecord(port.Port());
        EventRecorder* recorded = nullptr;
        KSHANDLE h = ConnectRecorded(rec.get(), attempts, &recorded);
        ASSERT_NE(h, 0u);
        EventRecorder& events = *recorded;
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
    ProtocolParameter rec = TcpRecordFor(L"not-an-address", testenv::FreeTcpPort());
    EventRecorder* events = nullptr;
    ASSERT_NE(ConnectRecorded(&rec, 1, &events), 0u);
    ASSERT_TRUE(events->WaitFor(CONN_EVENT_FAILED, 30000)) << events->Describe();
    EXPECT_EQ(events->Count(CONN_EVENT_CONNECTED), 0);
}

TEST_F(TcpTest, ConnectToExConnectsLikeConnectTo) {
    RawListener peer;
    Record rec = LoopbackRecord(peer.Port());
    KSHANDLE h = api.KsConnectToEx(rec.get(), TRUE, 1, 0x10000 + 7000);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(testenv::WaitFor([&] { return State(h) == CONN_EVENT_CONNECTED; }, 10000));
    EXPECT_TRUE(peer.Accept().valid());
}
