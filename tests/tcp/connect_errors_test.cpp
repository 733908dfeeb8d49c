// Connects that cannot succeed: what the caller sees at once and as events.
#include "tcp/TcpTestFixture.h"

using namespace tcppeers;

TEST_F(TcpTest, OneAttemptToAClosedPortIsRefusedThenFailed) {
    for (DWORD attempts : {0u, 1u}) {
        unsigned short port = testenv::FreeTcpPort();
        Record rec = LoopbackRecord(port);
        SetLastError(0xDEAD);
        KSHANDLE h = api.KsConnectTo(rec.get(), TRUE, attempts);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(GetLastError(), 0u) << "the failure arrives as events";
        EventRecorder& events = NewRecorder();
        ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, kAllEvents, RecordEvent, events.Context()));
        // Windows answers a refused loopback connect only after about 2 s.
        ASSERT_TRUE(events.WaitFor(CONN_EVENT_FAILED, 20000)) << events.Describe();
        Sleep(100);
        EXPECT_EQ(events.Count(CONN_EVENT_FAILED), 1) << events.Describe();
        EXPECT_EQ(events.Count(CONN_EVENT_CONNECTED), 0) << events.Describe();
        EXPECT_LE(events.Count(CONN_EVENT_REFUSED), 1) << events.Describe();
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

TEST_F(TcpTest, ConnectToExConnectsLikeConnectTo) {
    RawListener peer;
    Record rec = LoopbackRecord(peer.Port());
    KSHANDLE h = api.KsConnectToEx(rec.get(), TRUE, 1, 0x10000 + 7000);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(testenv::WaitFor([&] { return State(h) == CONN_EVENT_CONNECTED; }, 10000));
    EXPECT_TRUE(peer.Accept().valid());
}
