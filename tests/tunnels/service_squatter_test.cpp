// A process that took a service pipe's name first (while the service was
// down) serves it with the default descriptor: the library opens it, finds
// no LocalSystem or Administrators owner, drops it before a byte passes and
// goes on trying as for an absent service; once the squatter is gone, the
// stand-in (owned as the service's pipes are) is reached as usual. The
// squatter is sessionsvc.exe in a process of its own, announcing a fake
// "Administrator" session at once to whoever connects.
#include "TunnelRig.h"

#include "helpers/SessionServiceProcess.h"
#include "sessions/ProxySessionManager.h"

#include <rpc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace tunneltest;

namespace {

const wchar_t kRefusal[] = L"the pipe is not served by the service";

size_t RefusalLines(SessionLogCapture& capture, const std::wstring& pipe) {
    size_t n = 0;
    for (const auto& line : capture.Lines())
        n += line.level == LOG_ERROR && line.text.find(kRefusal) != std::wstring::npos &&
                     line.text.find(L"pipe=" + pipe) != std::wstring::npos
                 ? 1
                 : 0;
    return n;
}

// "ok ... key=N ..." -> N (-1 when absent).
long Field(const std::string& answer, const std::string& key) {
    const size_t at = answer.find(" " + key + "=");
    return at == std::string::npos ? -1 : atol(answer.c_str() + at + key.size() + 2);
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::wstring FreshText() {
    GUID g;
    UuidCreate(&g);
    return CProxySessionManager::GuidText(g);
}

class Squatter : public ::testing::Test {
protected:
    void SetUp() override { g_pLogger = &capture; }
    void TearDown() override {
        squatter.Quit();
        g_pLogger = nullptr;
    }
    // The squatter's counters of the pipe (the session pipe, or tunnel T).
    std::string Traffic(const std::string& command) {
        std::string answer;
        EXPECT_TRUE(squatter.Command(command, &answer)) << squatter.Output();
        return answer;
    }
    // It was opened, and again after the first refusal; it got no frame.
    void ExpectRefusedAndRetried(const std::wstring& pipe, const std::string& command) {
        ASSERT_TRUE(testenv::WaitFor([&] { return RefusalLines(capture, pipe) > 0; }, 10000))
            << "the library never refused the squatter's pipe";
        ASSERT_TRUE(testenv::WaitFor([&] { return Field(Traffic(command), "accepted") >= 2; }, 10000))
            << "not tried again as for an absent service: " << Traffic(command);
        EXPECT_EQ(Field(Traffic(command), "frames"), 0) << "the library sent the squatter something";
        EXPECT_EQ(RefusalLines(capture, pipe), 1u) << "said once per outage";
        bool namesOwner = false;
        for (const auto& line : capture.Lines())
            namesOwner = namesOwner || (line.text.find(kRefusal) != std::wstring::npos &&
                                        line.text.find(L"its owner is ") != std::wstring::npos);
        EXPECT_TRUE(namesOwner);
    }

    SessionLogCapture capture;
    SessionServiceProcess squatter;
};

TEST_F(Squatter, SessionPipeOfAnotherOwnerIsDroppedAndNothingItSaysReachesTheHost) {
    const std::wstring name = sessiontest::UniquePipeName(L"squat");
    ServiceSession admin = sessiontest::MakeFreshSession(7);
    wcscpy(admin.payload.UserName, L"Administrator");
    ASSERT_TRUE(squatter.Start({L"--pipe", name, L"--default-owner", L"--announce-at-connect", L"--session",
                                sessiontest::TextOf(admin)}))
        << squatter.Output();
    sessiontest::SessionEventLog events;
    CProxySessionManager sessions(name.c_str());
    ASSERT_EQ(sessions.RegisterEventNotification(0xFFFFFFFFu, sessiontest::SessionEventLog::Callback, &events), 0u);
    ASSERT_EQ(sessions.Start(), 0u);
    EXPECT_EQ(sessions.StartNotification(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    ExpectRefusedAndRetried(name, "status");
    // Its fake session and its token never arrive.
    DWORD token = 0;
    EXPECT_EQ(sessions.GetSessionToken(admin.payload.SessionId, &token), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(token, 0u);
    SessionInfo info;
    EXPECT_EQ(sessions.GetSessionInfo(&admin.payload.SessionGuid, &info), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(events.Count(USER_CONNECT), 0u) << events.Describe();
    EXPECT_EQ(Field(Traffic("status"), "frames"), 0);

    // The squatter goes; the stand-in takes the name and is reached.
    squatter.Quit();
    sessiontest::SessionPipeFixture service(name);
    ServiceSession real = sessiontest::MakeFreshSession(8);
    service.AddSession(real, false);
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(events.WaitForEvent(USER_CONNECT, 1, 10000)) << events.Describe();
    EXPECT_TRUE(sessiontest::SamePayload(events.Entries().back().payload, real.payload));
    EXPECT_EQ(sessions.GetSessionInfo(&admin.payload.SessionGuid, &info), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    sessions.Shutdown();
}

TEST_F(Squatter, TunnelPipeOfAnotherOwnerGetsNoMessageAndTheStandInIsReachedAfterIt) {
    const std::wstring text = FreshText();
    // Its session pipe under a name of its own too: on the real name its
    // instances would join another test's stand-in (Wine does not refuse a
    // second first instance) and give that pipe its own, empty owner.
    ASSERT_TRUE(squatter.Start({L"--pipe", sessiontest::UniquePipeName(L"squat"), L"--default-owner", L"--tunnel", text}))
        << squatter.Output();
    const std::string traffic = "traffic " + Narrow(text);

    CTSConnMgr manager(text.c_str(), ShortLimits());
    ASSERT_EQ(manager.Start(), 0u);
    ExpectRefusedAndRetried(text, traffic);
    // A listen finds no channel; a write has nowhere to go.
    KSHANDLE h = 0;
    EXPECT_EQ(manager.Listen(3389, &h, FALSE), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(Field(Traffic(traffic), "frames"), 0);

    squatter.Quit();
    TunnelPipeFixture service(text);
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.WaitForClients(1, 10000));
    EXPECT_EQ(manager.Listen(3389, &h, FALSE), 0u);
    EXPECT_NE(h, 0u);
    manager.CloseAll();
}

}  // namespace
