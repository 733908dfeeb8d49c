// Session notifications through the exports, against the in-process stand-in
// service on the real session pipe.
#include "SessionsDllTest.h"

#include <atomic>
#include <mutex>
#include <thread>

using sessiontest::MakeSession;

namespace {

using NotifyTest = SessionsDllTest;

// Follows sessions through their whole life: replayed on subscribing, announced live, removed, and
// looked up afterwards. The replay keeps the order in which the sessions were added.
TEST_F(NotifyTest, StartNotificationReplaysThenDeliversLiveEvents) {
    const ServiceSession s0 = MakeSession(0), s1 = MakeSession(1, true), s2 = MakeSession(2);
    StartService({s0, s1});
    InitLibrary();
    Subscribe(2);
    Sleep(200);  // the end-of-list marker comes next and must not reach a callback
    auto e = log.Entries();
    ASSERT_EQ(e.size(), 2u) << log.Describe();
    ExpectEvent(e[0], USER_CONNECT, &s0, "replay 0");
    ExpectEvent(e[1], USER_CONNECT_RDP, &s1, "replay 1");

    service.AddSession(s2, true);
    ASSERT_TRUE(log.WaitForCount(3, 5000)) << log.Describe();
    service.RemoveSession(s0.payload.SessionGuid, true);
    service.RemoveSession(s1.payload.SessionGuid, true);
    ASSERT_TRUE(log.WaitForCount(5, 5000)) << log.Describe();
    e = log.Entries();
    ExpectEvent(e[2], USER_CONNECT, &s2, "live connect");
    ExpectEvent(e[3], USER_DISCONNECT, &s0, "live disconnect");
    // A live removal keeps the kind under which the session was announced, so s1 leaves with the
    // RDP event. Disconnects forced by a lost connection use the plain event instead.
    ExpectEvent(e[4], USER_DISCONNECT_RDP, &s1, "live rdp disconnect");

    SessionInfo info;
    // Filled with a pattern, so a field that the call left untouched would not match by chance.
    memset(&info, 0xCC, sizeof(info));
    ASSERT_TRUE(api.KsGetSessionInfoW(&s2.payload.SessionGuid, &info));
    EXPECT_EQ(info.Tag, s2.payload.Tag);
    EXPECT_STREQ(info.UserName, s2.payload.UserName);
    EXPECT_STREQ(info.ComputerName, s2.payload.ComputerName);
    EXPECT_EQ(info.SessionId, s2.payload.SessionId);
    // Cleared first, so the code checked below has to come from the failed lookup.
    SetLastError(0);
    EXPECT_FALSE(Known(s0.payload.SessionGuid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Already subscribed: TRUE, and the service is not asked again.
    EXPECT_TRUE(api.KsStartNotification());
    // Leaves time for a second subscription to arrive, if one were sent, before the count is read.
    Sleep(100);
    EXPECT_EQ(service.SubscribeCount(), 1u);
}

// What KsGetSessionInfoW answered from inside a callback.
struct InsideLookup {
    // Taken by the callback when it appends and by the test when it reads, since the two can run
    // on different threads.
    std::mutex lock;
    std::vector<std::pair<DWORD, DWORD>> seen;  // event, last error of the lookup
};
InsideLookup g_inside;

// An event without a payload, such as a lost connection, has no session to look up and is skipped.
// The last error is read straight after the failed call, before the lock or the vector could
// change it.
void CALLBACK LookUpInsideCallback(DWORD event, const SessionPayload* payload, void*) {
    if (!payload) return;
    SessionInfo info;
    BOOL ok = DllApi::Get().KsGetSessionInfoW(&payload->SessionGuid, &info);
    DWORD err = ok ? 0 : GetLastError();
    std::lock_guard<std::mutex> guard(g_inside.lock);
    g_inside.seen.emplace_back(event, err);
}

// The session is added to the table after its connect callbacks and taken out before its
// disconnect callbacks, so a lookup from inside either one finds nothing.
TEST_F(NotifyTest, SessionIsUnknownDuringItsOwnCallbacksAndKnownBetweenThem) {
    const ServiceSession s0 = MakeSession(0);
    StartService({});
    ASSERT_EQ(api.KsInit(), 0u);
    api.KsRegisterEventNotification(USER_CONNECT | USER_DISCONNECT, LookUpInsideCallback, nullptr);
    api.KsRegisterEventNotification(0xFFFFFFFFu, sessiontest::SessionEventLog::Callback, &log);
    StartNotifications();
    ASSERT_TRUE(service.WaitForSubscribers(1, 5000));
    service.AddSession(s0, true);
    ASSERT_TRUE(log.WaitForCount(1, 5000));
    // The recorder's count can reach 1 before the session is in the table, so the lookup is
    // repeated instead of tried once.
    ASSERT_TRUE(testenv::WaitFor([&] { return Known(s0.payload.SessionGuid); }, 2000)) << "known after the callback";
    service.RemoveSession(s0.payload.SessionGuid, true);
    ASSERT_TRUE(log.WaitForCount(2, 5000));
    std::lock_guard<std::mutex> guard(g_inside.lock);
    ASSERT_EQ(g_inside.seen.size(), 2u);
    EXPECT_EQ(g_inside.seen[0], std::make_pair(static_cast<DWORD>(USER_CONNECT), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)));
    EXPECT_EQ(g_inside.seen[1], std::make_pair(static_cast<DWORD>(USER_DISCONNECT), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)));
    api.KsUnregisterEventNotification(0, LookUpInsideCallback, nullptr);
}

TEST_F(NotifyTest, DisconnectWhosePayloadDiffersByOneByteFindsNothing) {
    const ServiceSession s0 = MakeSession(0);
    StartService({s0});
    InitLibrary();
    Subscribe(1);
    // Each offset gets a fresh copy of the payload with one bit flipped there. None of these
    // disconnects may match, so the comparison has to cover these bytes as well as the GUID.
    const size_t offsets[] = {0, 4, 8, 23, 24, 537, 538, 570, 571, 572, 576, 579};
    for (size_t offset : offsets) {
        SessionPayload changed = s0.payload;
        reinterpret_cast<BYTE*>(&changed)[offset] ^= 0x01;
        service.SendEvent(USER_DISCONNECT, changed);
    }
    // Ignored events leave nothing to wait for, so this only gives them time to arrive. The 1
    // below is the replayed connect.
    Sleep(300);
    EXPECT_EQ(log.Count(), 1u) << log.Describe();
    EXPECT_TRUE(Known(s0.payload.SessionGuid));
    service.SendEvent(USER_DISCONNECT, s0.payload);
    ASSERT_TRUE(log.WaitForCount(2, 5000));
    // The exact payload was sent last, so finding it as the second entry also shows that none of
    // the changed ones reached the callback.
    ExpectEvent(log.Entries()[1], USER_DISCONNECT, &s0, "exact payload");
    EXPECT_FALSE(Known(s0.payload.SessionGuid));
}

// One recorded call: who is 1 for First and 2 for Second, and the context shows which registration
// was in force.
struct Call {
    int who;
    DWORD event;
    void* context;
};
std::mutex g_callsLock;
std::vector<Call> g_calls;
void Record(int who, DWORD event, void* context) {
    std::lock_guard<std::mutex> guard(g_callsLock);
    g_calls.push_back(Call{who, event, context});
}
void CALLBACK First(DWORD event, const SessionPayload*, void* context) { Record(1, event, context); }
void CALLBACK Second(DWORD event, const SessionPayload*, void* context) { Record(2, event, context); }
// Returns a copy made under the lock, so the test can inspect it while later callbacks still
// append.
std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(g_callsLock);
    return g_calls;
}

TEST_F(NotifyTest, CallbacksRunInAddressOrderAndRegisteringAgainReplaces) {
    StartService({});
    ASSERT_EQ(api.KsInit(), 0u);
    // The build decides which function lies lower, so the roles are assigned at run time and the
    // expectations are written in terms of lower and higher.
    const bool firstIsLower = reinterpret_cast<uintptr_t>(&First) < reinterpret_cast<uintptr_t>(&Second);
    const int lower = firstIsLower ? 1 : 2, higher = firstIsLower ? 2 : 1;
    KsSessionCallback lowerFn = firstIsLower ? First : Second, higherFn = firstIsLower ? Second : First;
    int ctxA = 0, ctxB = 0, ctxC = 0;
    // Registered higher address first: the order of calls must not follow registration.
    api.KsRegisterEventNotification(0xFFFFFFFFu, higherFn, &ctxA);
    api.KsRegisterEventNotification(0xFFFFFFFFu, lowerFn, &ctxB);
    api.KsRegisterEventNotification(0xFFFFFFFFu, sessiontest::SessionEventLog::Callback, &log);
    StartNotifications();
    ASSERT_TRUE(service.WaitForSubscribers(1, 5000));

    const ServiceSession s0 = MakeSession(0);
    service.AddSession(s0, true);
    ASSERT_TRUE(log.WaitForCount(1, 5000));
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].who, lower);
    EXPECT_EQ(calls[0].context, &ctxB);
    EXPECT_EQ(calls[1].who, higher);
    EXPECT_EQ(calls[1].context, &ctxA);

    // Same callback again: new mask and context replace the old ones.
    api.KsRegisterEventNotification(USER_DISCONNECT, lowerFn, &ctxC);
    service.AddSession(MakeSession(1), true);
    ASSERT_TRUE(log.WaitForCount(2, 5000));
    service.RemoveSession(s0.payload.SessionGuid, true);
    ASSERT_TRUE(log.WaitForCount(3, 5000));
    calls = Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[2].who, higher);
    EXPECT_EQ(calls[2].event, USER_CONNECT);
    EXPECT_EQ(calls[3].who, lower);
    EXPECT_EQ(calls[3].event, USER_DISCONNECT);
    EXPECT_EQ(calls[3].context, &ctxC);
    EXPECT_EQ(calls[4].who, higher);

    // The recorder stays registered and counts the next connect. That shows the event did arrive
    // while the other two callbacks were no longer called.
    api.KsUnregisterEventNotification(0, lowerFn, nullptr);
    api.KsUnregisterEventNotification(0, higherFn, nullptr);
    service.AddSession(MakeSession(2), true);
    ASSERT_TRUE(log.WaitForCount(4, 5000));
    EXPECT_EQ(Calls().size(), 5u);
}

TEST_F(NotifyTest, ServiceAbsentAtStartGives2250ThenSubscribesByItself) {
    InitLibrary();
    SetLastError(0);
    // FALSE reports that there is no connection yet, but the wish to subscribe is kept. The replay
    // below comes without a second call.
    EXPECT_FALSE(api.KsStartNotification());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    const ServiceSession s0 = MakeSession(0);
    StartService({s0});
    ASSERT_TRUE(log.WaitForCount(1, 5000)) << "no replay once the service appeared";
    ExpectEvent(log.Entries()[0], USER_CONNECT, &s0, "replay");
    EXPECT_EQ(service.SubscribeCount(), 1u);
}

TEST_F(NotifyTest, ServiceRestartReportsTheLossDisconnectsEverySessionAndReplays) {
    const ServiceSession s0 = MakeSession(0), s1 = MakeSession(1, true);
    StartService({s0, s1});
    InitLibrary();
    Subscribe(2);
    service.Stop();
    // Two replayed connects, one loss report and two forced disconnects make 5. By then the table
    // is empty, so s0 is no longer known.
    ASSERT_TRUE(log.WaitForCount(5, 5000)) << log.Describe();
    EXPECT_FALSE(Known(s0.payload.SessionGuid));
    ASSERT_TRUE(service.Start());
    DWORD start = GetTickCount();
    // The service still has both sessions after its restart, and the library reconnects and
    // subscribes again by itself. The two replayed connects bring the count to 7, and the service
    // has then seen 2 subscriptions.
    ASSERT_TRUE(log.WaitForCount(7, 5000)) << log.Describe();
    EXPECT_LT(GetTickCount() - start, 2500u);
    auto e = log.Entries();
    ExpectEvent(e[2], SERVICE_CONNECTION_LOST, nullptr, "loss");
    ExpectEvent(e[3], USER_DISCONNECT, &s0, "forced 0");
    ExpectEvent(e[4], USER_DISCONNECT, &s1, "forced 1 (announced as rdp, forced as plain)");
    ExpectEvent(e[5], USER_CONNECT, &s0, "replay 0");
    ExpectEvent(e[6], USER_CONNECT_RDP, &s1, "replay 1");
    EXPECT_TRUE(Known(s1.payload.SessionGuid));
    EXPECT_EQ(service.SubscribeCount(), 2u);
}

TEST_F(NotifyTest, CleanUpDisconnectsKnownSessionsWithoutReportingALoss) {
    const ServiceSession s0 = MakeSession(0), s1 = MakeSession(1);
    StartService({s0, s1});
    InitLibrary();
    Subscribe(2);
    api.KsCleanUp();
    // Read without waiting: the forced disconnects have to be delivered before KsCleanUp returns.
    // Exactly 4 entries leave no room for a loss report.
    auto e = log.Entries();
    ASSERT_EQ(e.size(), 4u) << log.Describe();
    ExpectEvent(e[2], USER_DISCONNECT, &s0, "forced 0");
    ExpectEvent(e[3], USER_DISCONNECT, &s1, "forced 1");
}

TEST_F(NotifyTest, CleanUpEndsAnEnumerationStillWaitingForItsReply) {
    StartService({MakeSession(0)});
    // The service keeps the request without answering, so the calling thread stays blocked until
    // the clean-up releases it.
    service.SetPolicy(CSessionService::kEnumerate, ReplyPolicy::Hold);
    InitLibrary();
    // Both start with the opposite of what is expected, so values that were never stored would
    // fail the checks. The error is read inside the thread because Windows keeps the last error
    // per thread.
    std::atomic<BOOL> result{TRUE};
    std::atomic<DWORD> error{0};
    std::thread caller([&] {
        SessionInfo buffer[2];
        DWORD count = 2;
        result = api.KsEnumerateSessions(buffer, &count);
        error = GetLastError();
    });
    // The request has to be at the service before the clean-up starts; otherwise the clean-up
    // could run before the call had begun to wait.
    ASSERT_TRUE(testenv::WaitFor([&] { return service.HeldCount() == 1; }, 5000));
    DWORD start = GetTickCount();
    api.KsCleanUp();
    caller.join();
    // The time limit shows that the clean-up itself ends the wait, and ERROR_NOT_READY is what the
    // blocked caller gets for it.
    EXPECT_LT(GetTickCount() - start, 3000u);
    EXPECT_FALSE(result.load());
    EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_NOT_READY));
}

}  // namespace
