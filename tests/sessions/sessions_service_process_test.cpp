// The stand-in session service as a separate process (sessionsvc.exe), driven
// through its stdin, with the library reaching it through the exports.
#include "SessionsDllTest.h"

#include "helpers/SessionServiceProcess.h"

#include <cstdio>

using sessiontest::MakeSession;
using sessiontest::NarrowTextOf;
using sessiontest::TextOf;

namespace {

// Runs the library against a session service in another process, from replay through live changes
// to the loss and return of that process. Each test starts the service with sessions already
// known, then initialises the library and subscribes, so the first logged events are the replay.
// Commands to the service cause later events, and the log is waited on by total count because
// entries build up over the whole test.
class ServiceProcessTest : public SessionsDllTest {
protected:
    // The library is shut down before the service is told to quit, so no client is left to see the
    // service go.
    void TearDown() override {
        api.KsCleanUp();
        process.Quit();
        if (!configPath.empty()) DeleteFileW(configPath.c_str());
    }
    std::wstring WriteConfig(const std::vector<ServiceSession>& sessions) {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        // The process id in the name keeps test processes that run side by side from overwriting
        // each other's file.
        configPath = std::wstring(dir) + L"sessionsvc-" + std::to_wstring(GetCurrentProcessId()) + L".conf";
        std::string text = "# sessions known at start\n";
        for (const ServiceSession& s : sessions) text += NarrowTextOf(s) + "\n";
        FILE* f = _wfopen(configPath.c_str(), L"wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return configPath;
    }

    SessionServiceProcess process;
    std::wstring configPath;
};

TEST_F(ServiceProcessTest, ReplaysAnnouncesAndAnswersAcrossProcesses) {
    const ServiceSession s0 = MakeSession(0), s1 = MakeSession(1, true), s2 = MakeSession(2), s3 = MakeSession(3, true);
    // WriteConfig runs while the arguments are being built, so the file is complete before the
    // service starts. Sessions from the file are replayed before the one given with --session.
    ASSERT_TRUE(process.Start({L"--config", WriteConfig({s0, s1}), L"--session", TextOf(s2)})) << process.Output();
    InitLibrary();
    StartNotifications();
    ASSERT_TRUE(log.WaitForCount(3, 5000)) << log.Describe();
    auto e = log.Entries();
    ExpectEvent(e[0], USER_CONNECT, &s0, "replay 0");
    ExpectEvent(e[1], USER_CONNECT_RDP, &s1, "replay 1");
    ExpectEvent(e[2], USER_CONNECT, &s2, "replay 2");

    std::string answer;
    ASSERT_TRUE(process.Command("connect " + NarrowTextOf(s3), &answer)) << answer;
    ASSERT_TRUE(process.Command("disconnect " + sessiontest::GuidTextOf(s1.payload.SessionGuid), &answer)) << answer;
    ASSERT_TRUE(log.WaitForCount(5, 5000)) << log.Describe();
    e = log.Entries();
    ExpectEvent(e[3], USER_CONNECT_RDP, &s3, "live connect");
    ExpectEvent(e[4], USER_DISCONNECT_RDP, &s1, "live disconnect");

    SessionInfo infos[8];
    // Goes in as the room in infos and comes back as the number filled: s0, s2 and s3 remain after
    // s1 left, so s3 is at index 2.
    DWORD count = 8;
    ASSERT_TRUE(api.KsEnumerateSessions(infos, &count)) << GetLastError();
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(infos[2].UserName, s3.payload.UserName);

    // A token handle made by another process, duplicated into this one.
    HANDLE token = api.KsGetSessionToken(s2.payload.SessionId);
    ASSERT_NE(token, nullptr) << GetLastError();
    TOKEN_TYPE type;
    DWORD size = 0;
    // Querying the handle shows that it is valid in this process and really names a token.
    EXPECT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof(type), &size)) << GetLastError();
    CloseHandle(token);
}

TEST_F(ServiceProcessTest, KilledServiceIsReportedAndItsRestartReplayedWithinAboutASecond) {
    const ServiceSession s0 = MakeSession(0), s1 = MakeSession(1, true);
    const std::vector<std::wstring> args = {L"--session", TextOf(s0), L"--session", TextOf(s1)};
    ASSERT_TRUE(process.Start(args)) << process.Output();
    InitLibrary();
    StartNotifications();
    ASSERT_TRUE(log.WaitForCount(2, 5000)) << log.Describe();

    process.Kill();
    // Two replayed connects plus one loss and two forced disconnects make five.
    ASSERT_TRUE(log.WaitForCount(5, 5000)) << log.Describe();
    auto e = log.Entries();
    ExpectEvent(e[2], SERVICE_CONNECTION_LOST, nullptr, "loss");
    ExpectEvent(e[3], USER_DISCONNECT, &s0, "forced 0");
    // A forced end is a plain USER_DISCONNECT even for s1, which had connected as
    // USER_CONNECT_RDP.
    ExpectEvent(e[4], USER_DISCONNECT, &s1, "forced 1");

    ASSERT_TRUE(process.Start(args)) << process.Output();
    // Taken after Start returns, so launching the process does not count towards the limit.
    DWORD start = GetTickCount();
    ASSERT_TRUE(log.WaitForCount(7, 5000)) << log.Describe();
    EXPECT_LT(GetTickCount() - start, 2500u);
    e = log.Entries();
    ExpectEvent(e[5], USER_CONNECT, &s0, "replay 0");
    ExpectEvent(e[6], USER_CONNECT_RDP, &s1, "replay 1");
    std::string status;
    ASSERT_TRUE(process.Command("status", &status));
    // The library subscribed to the new process by itself; the test does not call
    // StartNotifications again.
    EXPECT_NE(status.find("subscribers=1"), std::string::npos) << status;
}

}  // namespace
