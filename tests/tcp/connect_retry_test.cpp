// The retried connect to a closed port: slow by design (5 s between
// attempts), so it has an executable of its own and runs beside the rest.
#include "tcp/TcpTestFixture.h"

using namespace tcppeers;

TEST_F(TcpTest, ThreeAttemptsAreRefusedOnceThenFailAfterTwoPauses) {
    RefusingPort closed;
    Record rec = LoopbackRecord(closed.Port());
    DWORD start = GetTickCount();
    EventRecorder* recorded = nullptr;
    KSHANDLE h = ConnectRecorded(rec.get(), 3, &recorded);
    ASSERT_NE(h, 0u);
    EventRecorder& events = *recorded;

    ASSERT_TRUE(events.WaitFor(CONN_EVENT_REFUSED, 10000)) << events.Describe();
    EXPECT_EQ(State(h), CONN_EVENT_REFUSED);
    // Two pauses of 5 s, plus up to about 2 s per refused attempt on Windows.
    ASSERT_TRUE(events.WaitFor(CONN_EVENT_FAILED, 40000)) << events.Describe();
    Sleep(200);
    auto seen = events.Events();
    ASSERT_EQ(seen.size(), 2u) << events.Describe();
    EXPECT_EQ(seen[0].event, CONN_EVENT_REFUSED);
    EXPECT_EQ(seen[1].event, CONN_EVENT_FAILED);
    EXPECT_GE(seen[1].tick - seen[0].tick, 9500u) << "two 5 s pauses between the attempts";
    EXPECT_LT(seen[1].tick - start, 40000u);
    EXPECT_EQ(State(h), CONN_EVENT_FAILED);

    api.KsCloseConnection(h);
    EXPECT_EQ(GetLastError(), 0u) << "the handle stayed registered";
}

TEST_F(TcpTest, ClosingDuringTheRetryPauseEndsAtOnce) {
    RefusingPort closed;
    Record rec = LoopbackRecord(closed.Port());
    KSHANDLE h = api.KsConnectTo(rec.get(), TRUE, 5);
    ASSERT_NE(h, 0u);
    EventRecorder& events = NewRecorder();
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, kAllEvents, RecordEvent, events.Context()));
    ASSERT_TRUE(events.WaitFor(CONN_EVENT_REFUSED, 10000)) << events.Describe();
    api.KsCloseConnection(h);
    EXPECT_EQ(GetLastError(), 0u);
    // KsCleanUp joins the connection's threads; it must not sit out the pause.
    DWORD start = GetTickCount();
    api.KsCleanUp();
    EXPECT_LT(GetTickCount() - start, 3000u);
    EXPECT_EQ(events.Count(CONN_EVENT_FAILED), 0) << events.Describe();
}

// 255.255.255.255 is refused by connect() itself (WSAENETUNREACH), the way an
// address is while the network comes up: a failed attempt like any other.
TEST_F(TcpTest, AnImmediateConnectErrorIsAFailedAttemptThatIsRetried) {
    ProtocolParameter rec = TcpRecordFor(L"255.255.255.255", testenv::FreeTcpPort());
    DWORD start = GetTickCount();
    EventRecorder* recorded = nullptr;
    KSHANDLE h = ConnectRecorded(&rec, 2, &recorded);
    ASSERT_NE(h, 0u);
    EventRecorder& events = *recorded;
    ASSERT_TRUE(events.WaitFor(CONN_EVENT_FAILED, 20000)) << events.Describe();
    Sleep(200);
    auto seen = events.Events();
    ASSERT_EQ(seen.size(), 2u) << events.Describe();
    EXPECT_EQ(seen[0].event, CONN_EVENT_ERROR);
    EXPECT_EQ(seen[1].event, CONN_EVENT_FAILED);
    EXPECT_GE(seen[1].tick - start, 4500u) << "the pause before the second attempt";
    EXPECT_EQ(State(h), CONN_EVENT_FAILED);
}
