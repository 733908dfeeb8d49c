// Requests the service never answers: the session manager gives up after its
// time-outs (30 s for a token, 10 s for an enumeration). Its own process, on a
// pipe of its own, so it runs beside the other tests.
#include "sessions/ProxySessionManager.h"

#include "api/Globals.h"
#include "helpers/SessionLogCapture.h"
#include "helpers/SessionPipeFixture.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <thread>

using sessiontest::MakeSession;

namespace {

// Lets a token request and an enumeration go unanswered and checks that each fails with
// ERROR_NOT_READY after its own time-out, leaving the caller's output values alone. Both calls run
// at once on threads of their own, so the test lasts about 30 seconds and not 40. Results are
// checked only after both threads have joined and the manager is shut down.
TEST(SessionRequests, UnansweredRequestsGiveUpWithNotReady) {
    SessionLogCapture capture;
    const bool logsReachLoggers = capture.ReachesLoggers();
    // The global points at a local object, so it is cleared again before capture goes out of
    // scope, and only after Shutdown.
    g_pLogger = &capture;

    const std::wstring name = sessiontest::UniquePipeName(L"silent");
    sessiontest::SessionPipeFixture service(name);
    const ServiceSession s0 = MakeSession(0);
    service.AddSession(s0, false);
    service.SetPolicy(CSessionService::kTokenRequest, ReplyPolicy::Ignore);
    service.SetPolicy(CSessionService::kEnumerate, ReplyPolicy::Ignore);
    ASSERT_TRUE(service.Start());
    CProxySessionManager manager(name.c_str());
    ASSERT_EQ(manager.Start(), 0u);

    // 0xBAD is a marker: finding it unchanged afterwards shows that a failed call wrote no token.
    DWORD tokenResult = 0, token = 0xBAD, tokenTook = 0;
    std::thread tokenCaller([&] {
        DWORD start = GetTickCount();
        tokenResult = manager.GetSessionToken(s0.payload.SessionId, &token);
        tokenTook = GetTickCount() - start;
    });
    BOOL enumerated = TRUE;
    DWORD enumError = 0, enumTook = 0, count = 3;
    std::thread enumCaller([&] {
        SessionInfo infos[3];
        DWORD start = GetTickCount();
        enumerated = manager.EnumerateSessions(infos, &count);
        // The last error is kept per thread, so it has to be read here and not after the join.
        enumError = GetLastError();
        enumTook = GetTickCount() - start;
    });
    tokenCaller.join();
    enumCaller.join();
    manager.Shutdown();
    g_pLogger = nullptr;

    EXPECT_EQ(tokenResult, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(token, 0xBADu) << "no token without a reply";
    // Half a second of slack below the 30 seconds allows for coarse ticks; the upper limit leaves
    // room for a busy machine.
    EXPECT_GE(tokenTook, 29500u);
    EXPECT_LT(tokenTook, 45000u);
    EXPECT_FALSE(enumerated);
    EXPECT_EQ(enumError, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(count, 3u);
    EXPECT_GE(enumTook, 9500u);
    EXPECT_LT(enumTook, 20000u);
    // Exactly one request means the manager waited and did not send it again.
    EXPECT_EQ(service.RequestCount(CSessionService::kTokenRequest), 1u);
    if (logsReachLoggers)
        EXPECT_EQ(capture.Count(LOG_WARNING, L"CProxySessionManager::GetSessionToken: request timeout."), 1u);
    else
        GTEST_SKIP() << "LogMessage does not reach loggers in this build; the warning was not checked";
}

}  // namespace
