// Tunnels and the session manager: the session details of a tunnel handle,
// a session's end closing its tunnels, and a session that ended while the
// service was away, which the replay after the reconnection leaves out.
#include "SessionWiring.h"

#include <rpc.h>

using namespace tunneltest;

namespace {

class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        g_pLogger = &capture;
        for (const ServiceSession& s : {s1, s2}) sessionService.AddSession(s, false);
        ASSERT_TRUE(sessionService.Start());
        ASSERT_TRUE(tunnel1.Start());
        ASSERT_TRUE(tunnel2.Start());
        ASSERT_NO_FATAL_FAILURE(WireSessions(cm, sessions, sessions, log, 2));
    }
    void TearDown() override {
        UnwireSessions(cm, sessions);
        tunnel1.Stop();
        tunnel2.Stop();
        sessionService.Stop();
        g_pLogger = nullptr;
    }
    KSHANDLE Listen(const ServiceSession& s, DWORD port) {
        ProtocolParameter p = TunnelRecord(Text(s), port);
        KSHANDLE h = 0;
        EXPECT_EQ(cm.ListenFrom(&p, &h, FALSE), 0u);
        return h;
    }
    static std::wstring Text(const ServiceSession& s) { return CProxySessionManager::GuidText(s.payload.SessionGuid); }

    const std::wstring name = sessiontest::UniquePipeName(L"tsessions");
    ServiceSession s1 = sessiontest::MakeFreshSession(1), s2 = sessiontest::MakeFreshSession(2);
    sessiontest::SessionPipeFixture sessionService{name};
    TunnelPipeFixture tunnel1{Text(s1)}, tunnel2{Text(s2)};
    CProxySessionManager sessions{name.c_str()};
    CConnectionManager cm;
    sessiontest::SessionEventLog log;
    EventLog events;
    SessionLogCapture capture;
};

TEST_F(Sessions, TunnelHandleKnowsItsSession) {
    const KSHANDLE h = Listen(s2, 3389);
    SessionInfo info = {};
    std::wstring text;
    ASSERT_EQ(cm.GetTsSessionInfo(h, &info, &text), 0u);
    EXPECT_EQ(text, Text(s2));
    EXPECT_EQ(info.SessionId, s2.payload.SessionId);
    EXPECT_STREQ(info.UserName, s2.payload.UserName);
}

TEST_F(Sessions, SessionEndClosesItsTunnels) {
    const KSHANDLE h1 = Listen(s1, 3389);
    const KSHANDLE h2 = Listen(s2, 3389);
    for (KSHANDLE h : {h1, h2}) ASSERT_EQ(cm.RegisterConnectionEventsCallback(h, 0xFF, EventLog::Callback, events.Context()), 0u);
    ASSERT_TRUE(sessionService.RemoveSession(s1.payload.SessionGuid, true));
    ASSERT_TRUE(events.WaitFor(h1, CONN_EVENT_CLOSED, 5000));
    EXPECT_EQ(cm.TunnelManagerNames(), std::set<std::wstring>{Text(s2)});
    EXPECT_TRUE(events.EventsOf(h2).empty());
}

// The service goes away; meanwhile session 1 ends, unannounced. After the
// reconnection the replay lists session 2 only: session 1's tunnels close
// and its tunnel manager stops trying its pipe; session 2's stay.
TEST_F(Sessions, SessionThatEndedWhileTheServiceWasAwayIsClosedAfterTheReplay) {
    const KSHANDLE h1 = Listen(s1, 3389);
    const KSHANDLE h2 = Listen(s2, 3389);
    for (KSHANDLE h : {h1, h2}) ASSERT_EQ(cm.RegisterConnectionEventsCallback(h, 0xFF, EventLog::Callback, events.Context()), 0u);
    ASSERT_TRUE(sessionService.RemoveSession(s1.payload.SessionGuid, false));
    log.Clear();
    sessionService.Server().DropAll();
    // Forced disconnects, then the replay of session 2 after the reconnection.
    ASSERT_TRUE(testenv::WaitFor([&] { return log.Count(USER_CONNECT) >= 1; }, 5000)) << log.Describe();
    ASSERT_TRUE(events.WaitFor(h1, CONN_EVENT_CLOSED, 5000)) << "the ended session's tunnel stayed";
    EXPECT_EQ(cm.TunnelManagerNames(), std::set<std::wstring>{Text(s2)});
    // Its pipe is left alone from now on.
    ASSERT_TRUE(testenv::WaitFor([&] { return tunnel1.Server().ClientCount() == 0; }, 5000));
    tunnel1.Server().DropAll();
    Sleep(1500);
    EXPECT_EQ(tunnel1.Server().ClientCount(), 0u);
    EXPECT_TRUE(events.EventsOf(h2).empty());
    DWORD state = 0;
    EXPECT_EQ(cm.GetConnectionState(h2, &state), 0u);
}

}  // namespace
