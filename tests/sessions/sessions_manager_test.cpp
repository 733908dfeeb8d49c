// The session manager's own bookkeeping, on a pipe of this test's own: what
// it logs, session lookups by text and by id, and a service that stays away
// for a minute. Runs beside the other tests.
#include "sessions/ProxySessionManager.h"

#include "api/Globals.h"
#include "helpers/SessionLogCapture.h"
#include "helpers/SessionPipeFixture.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

using sessiontest::MakeSession;
using sessiontest::SessionEventLog;

namespace {

// Each test gets a pipe name of its own, so it can run beside others. Members are destroyed in
// reverse order of declaration, so the recorder and the log capture go before the manager that
// uses them. TearDown therefore shuts the manager down itself, while both still exist.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logsReachLoggers = capture.ReachesLoggers();
        g_pLogger = &capture;
    }
    void TearDown() override {
        // The manager goes first, so that stopping the service is not seen by it as a lost
        // connection. The logger pointer is cleared last, because it points at a member that dies
        // with the fixture.
        manager.Shutdown();
        service.Stop();
        g_pLogger = nullptr;
    }
    // Adds the sessions before the service starts, so they reach the manager as the replay that
    // follows subscribing. It returns once one callback has run for each session; the end-of-list
    // marker may still be on its way then.
    void StartSubscribed(const std::vector<ServiceSession>& sessions) {
        for (const ServiceSession& s : sessions) service.AddSession(s, false);
        ASSERT_TRUE(service.Start());
        ASSERT_EQ(manager.Start(), 0u);
        // All mask bits are set, so no event is filtered out. Registering before subscribing keeps
        // the first replayed event from being missed.
        manager.RegisterEventNotification(0xFFFFFFFFu, SessionEventLog::Callback, &log);
        ASSERT_EQ(manager.StartNotification(), 0u);
        ASSERT_TRUE(log.WaitForCount(sessions.size(), 5000)) << log.Describe();
    }

    std::wstring name = sessiontest::UniquePipeName(L"manager");
    // Initializers run in order of declaration, so the name has to stay declared ahead of the
    // service and the manager that are built from it.
    sessiontest::SessionPipeFixture service{name};
    CProxySessionManager manager{name.c_str()};
    SessionEventLog log;
    SessionLogCapture capture;
    bool logsReachLoggers = false;
};

TEST_F(ManagerTest, MarkerAndDisconnectSearchesAreLogged) {
    if (!logsReachLoggers) GTEST_SKIP() << "LogMessage does not reach loggers in this build";
    // The session ids run from 10 upwards, which is where 10, 11 and 12 in the expected log texts
    // come from. The flag makes s1 arrive as USER_CONNECT_RDP.
    const ServiceSession s0 = MakeSession(0), s1 = MakeSession(1, true);
    StartSubscribed({s0, s1});
    // The marker causes no callback, so only the captured log shows that it came. The next session
    // must wait for it, because connects are logged with a different text before and after the
    // marker.
    ASSERT_TRUE(testenv::WaitFor([&] { return capture.Count(LOG_DEBUG, L"Marker of end of sessions list received.") == 1; }, 3000));
    EXPECT_EQ(capture.Count(LOG_DEBUG, L"iEvent=USER_CONNECT (end of sessions list marker not yet received.) fire API callback."), 1u);
    EXPECT_EQ(capture.Count(LOG_DEBUG, L"iEvent=USER_CONNECT_RDP (end of sessions list marker not yet received.) fire API callback."), 1u);

    const ServiceSession s2 = MakeSession(2);
    service.AddSession(s2, true);
    ASSERT_TRUE(log.WaitForCount(3, 5000));
    EXPECT_TRUE(testenv::WaitFor([&] { return capture.Count(LOG_DEBUG, L"iEvent=USER_CONNECT. fire API callback.") == 1; }, 2000));

    const std::string text = sessiontest::GuidTextOf(s1.payload.SessionGuid);
    const std::wstring guid(text.begin(), text.end());
    const std::wstring search = L"CProxySessionManager::OnNotification: Search for sessionInfo of session " + guid + L" (sessionId: 11)...";
    service.RemoveSession(s1.payload.SessionGuid, true);
    ASSERT_TRUE(log.WaitForCount(4, 5000));
    SessionPayload unknown = MakeSession(7).payload;
    service.SendEvent(USER_DISCONNECT, unknown);
    // The line is logged once for each of the two disconnects, so a count of 2 shows that the
    // unknown session's event was handled too. Only then does the unchanged callback count below
    // mean something: two replayed connects, one live connect and one disconnect make 4.
    ASSERT_TRUE(testenv::WaitFor([&] { return capture.Count(LOG_INFO, L"CProxySessionManager::OnNotification: Global ConnectionManager not found.") == 2; }, 3000));
    EXPECT_EQ(capture.Count(LOG_INFO, search), 1u);
    EXPECT_EQ(capture.Count(LOG_INFO, search + L"FOUND (removed from map)."), 1u);
    EXPECT_EQ(capture.Count(LOG_INFO, L"iEvent=USER_DISCONNECT"), 2u);
    EXPECT_EQ(log.Count(), 4u) << "the unknown session reached a callback";

    service.Stop();
    // The 4 events so far, one loss report and a forced disconnect for each of the two remaining
    // sessions make 7. s1 was removed earlier and gets none.
    ASSERT_TRUE(log.WaitForCount(7, 5000)) << log.Describe();
    EXPECT_EQ(capture.Count(LOG_DEBUG, L"CProxySessionManager::Close: Send USER DISCONNECT for all sessions"), 1u);
    EXPECT_EQ(capture.Count(LOG_DEBUG, L"Send force USER_DISCONNECT for ses 10."), 1u);
    EXPECT_EQ(capture.Count(LOG_DEBUG, L"Send force USER_DISCONNECT for ses 12."), 1u);
}

TEST_F(ManagerTest, SessionsAreFoundByGuidTextAndByIdAndKind) {
    ServiceSession s0 = MakeSession(0), s1 = MakeSession(1);
    // A kind set by hand, so that the lookups by id below can ask once with the right kind and
    // once with a wrong one.
    s1.payload.Kind = 2;
    StartSubscribed({s0, s1});
    const std::string t1 = sessiontest::GuidTextOf(s1.payload.SessionGuid);
    const std::wstring text1(t1.begin(), t1.end());

    SessionInfo info;
    EXPECT_EQ(manager.GetSessionInfo(text1.c_str(), &info), 0u);
    EXPECT_STREQ(info.UserName, s1.payload.UserName);
    // Text that is no GUID and a well-formed GUID that no session has get the same answer; only a
    // null pointer counts as a bad argument.
    struct Case {
        const wchar_t* text;
        DWORD result;
    } cases[] = {{L"not a guid", ERROR_FILE_NOT_FOUND},
                 {L"00000000-0000-0000-0000-000000000000", ERROR_FILE_NOT_FOUND},
                 {nullptr, ERROR_INVALID_PARAMETER}};
    for (const Case& c : cases) EXPECT_EQ(manager.GetSessionInfo(c.text, &info), c.result) << (c.text ? "text" : "null");

    std::wstring found;
    EXPECT_EQ(manager.GetSessionGuid(s1.payload.SessionId, 2, &found), 0u);
    EXPECT_EQ(found, text1) << "lower-case, no braces";
    // The id is right and only the kind differs, so both have to match for a session to be found.
    EXPECT_EQ(manager.GetSessionGuid(s1.payload.SessionId, 1, &found), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(manager.GetSessionGuid(99, 1, &found), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ManagerTest, UnsubscribedManagerKeepsTheTableButCallsNobody) {
    const ServiceSession s0 = MakeSession(0);
    ASSERT_TRUE(service.Start());
    ASSERT_EQ(manager.Start(), 0u);
    manager.RegisterEventNotification(0xFFFFFFFFu, SessionEventLog::Callback, &log);
    // The frame below goes to connected clients, so the manager's connection has to be up before
    // it is sent.
    ASSERT_TRUE(service.WaitForClients(1, 5000));
    // Events the service sends on its own, before any subscription.
    std::vector<BYTE> m = CSessionService::EventMessage(USER_CONNECT, s0.payload);
    service.SendFrameToAll(m.data(), static_cast<DWORD>(m.size()));
    SessionInfo info;
    // A session enters the table only after its connect callbacks have run. Once the lookup
    // succeeds, a callback for it would already have been counted, so the zero below is
    // conclusive.
    ASSERT_TRUE(testenv::WaitFor([&] { return manager.GetSessionInfo(&s0.payload.SessionGuid, &info) == 0; }, 3000));
    EXPECT_EQ(log.Count(), 0u);
}

TEST_F(ManagerTest, StandInServesManyClientsAtOnce) {
    const ServiceSession s0 = MakeSession(0);
    StartSubscribed({s0});
    std::vector<std::unique_ptr<CProxySessionManager>> others;
    std::vector<std::unique_ptr<SessionEventLog>> logs;
    // Declared after both vectors, so it is destroyed before them, also when an ASSERT leaves the
    // test early. Without it the recorders would be freed while managers still hold pointers to
    // them.
    struct ShutdownAll {
        std::vector<std::unique_ptr<CProxySessionManager>>& managers;
        ~ShutdownAll() { for (auto& m : managers) m->Shutdown(); }
    } shutdownAll{others};
    for (int i = 0; i < 3; ++i) {
        others.emplace_back(new CProxySessionManager(name.c_str()));
        logs.emplace_back(new SessionEventLog);
        ASSERT_EQ(others.back()->Start(), 0u);
        others.back()->RegisterEventNotification(0xFFFFFFFFu, SessionEventLog::Callback, logs.back().get());
        // Before the client's pipe is up the subscription waits for it (2250 now).
        const DWORD subscribed = others.back()->StartNotification();
        ASSERT_TRUE(subscribed == 0u || subscribed == static_cast<DWORD>(ERROR_NOT_CONNECTED)) << subscribed;
    }
    // Four are the fixture's own manager and the three made here.
    ASSERT_TRUE(service.WaitForSubscribers(4, 5000));
    service.AddSession(MakeSession(1), true);
    for (auto& l : logs) {
        // Two events for each client: the replay of s0, then the session added live.
        ASSERT_TRUE(l->WaitForCount(2, 5000)) << l->Describe();
        EXPECT_EQ(l->Entries()[0].event, USER_CONNECT);
        EXPECT_TRUE(sessiontest::SamePayload(l->Entries()[0].payload, s0.payload));
    }
}

// Unregisters itself on its first call and registers the recorder instead.
CProxySessionManager* g_selfManager = nullptr;
SessionEventLog* g_selfLog = nullptr;
int g_selfCalls = 0;
// Runs inside the manager's walk over its callbacks and changes the registrations from there, so
// both calls have to work during a callback. The context is ignored; the globals above tell it
// which manager and recorder to use.
void CALLBACK UnregistersItself(DWORD, const SessionPayload*, void*) {
    ++g_selfCalls;
    g_selfManager->UnregisterEventNotification(UnregistersItself);
    g_selfManager->RegisterEventNotification(0xFFFFFFFFu, SessionEventLog::Callback, g_selfLog);
}

// Callbacks are walked in address order and the next one is looked up afresh
// after each call: the recorder, registered during the first event, is called
// for that event too exactly when its address lies above the one that
// registered it.
TEST_F(ManagerTest, CallbackMayChangeTheRegistrationsWhileBeingCalled) {
    ASSERT_TRUE(service.Start());
    ASSERT_EQ(manager.Start(), 0u);
    g_selfManager = &manager;
    g_selfLog = &log;
    manager.RegisterEventNotification(0xFFFFFFFFu, UnregistersItself, nullptr);
    ASSERT_EQ(manager.StartNotification(), 0u);
    ASSERT_TRUE(service.WaitForSubscribers(1, 5000));
    // Where the two functions lie is decided at build time, so the expected result is worked out
    // at run time. They are compared as integers because C++ gives unrelated function pointers no
    // order.
    const bool recorderAbove = reinterpret_cast<uintptr_t>(&SessionEventLog::Callback) >
                               reinterpret_cast<uintptr_t>(&UnregistersItself);
    std::vector<ServiceSession> sent = {MakeSession(0), MakeSession(1), MakeSession(2)};
    for (const ServiceSession& s : sent) service.AddSession(s, true);
    // Events arrive in order: once the third is in, no earlier one is still coming.
    ASSERT_TRUE(testenv::WaitFor([&] {
        std::vector<SessionEventLog::Entry> e = log.Entries();
        return !e.empty() && sessiontest::SamePayload(e.back().payload, sent[2].payload);
    }, 5000)) << log.Describe();
    EXPECT_EQ(g_selfCalls, 1);
    // With the recorder above, it sees all three events and entry 0 is sent[0]. Otherwise it
    // misses the first, sees two, and entry 0 is sent[1].
    const size_t expected = recorderAbove ? 3 : 2;
    std::vector<SessionEventLog::Entry> entries = log.Entries();
    ASSERT_EQ(entries.size(), expected) << log.Describe();
    const size_t first = recorderAbove ? 0 : 1;
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].event, USER_CONNECT) << i;
        EXPECT_TRUE(sessiontest::SamePayload(entries[i].payload, sent[first + i].payload)) << i << " " << log.Describe();
    }
}

TEST_F(ManagerTest, ServiceAwayForAMinuteIsReportedOnce) {
    ASSERT_EQ(manager.Start(), 0u);
    // Only the loss passes this mask, so the connection attempts and the later subscription cannot
    // disturb the count.
    manager.RegisterEventNotification(SERVICE_CONNECTION_LOST, SessionEventLog::Callback, &log);
    // The error means only that there is no connection yet. The request is kept and is sent once
    // the service appears, as the end of the test checks.
    EXPECT_EQ(manager.StartNotification(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    EXPECT_TRUE(manager.IsStarted());
    DWORD start = GetTickCount();
    ASSERT_TRUE(log.WaitForCount(1, 80000)) << "no loss reported after 60 failed attempts";
    DWORD took = GetTickCount() - start;
    // The lower bound shows that the loss is not reported after the first few failed attempts. The
    // unsigned difference stays right even if the tick counter wraps in between.
    EXPECT_GE(took, 50000u);
    Sleep(3000);
    EXPECT_EQ(log.Count(), 1u) << "reported again";
    // Once the service is there, the subscription goes out by itself.
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.WaitForSubscribers(1, 5000));
}

}  // namespace
