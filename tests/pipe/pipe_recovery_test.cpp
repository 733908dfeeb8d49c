// The pipe client getting over what a service can do to it: refusing access
// for a while, sending a message the client has no room for.
#include "PipeClientRig.h"

#include "helpers/SessionLogCapture.h"
#include "helpers/SessionPipeFixture.h"

#include <gtest/gtest.h>


namespace {

// Counts its failed attempts; can be told to ask for more room than any
// process has, as a message larger than the free address space would.
class WatchedClient : public RecordingClient {
public:
    using RecordingClient::RecordingClient;
    void OnConnectFailed(int failures) override { lastFailures = failures; }
    void OnDataAvailable(DWORD size) override {
        ++offers;
        RecordingClient::OnDataAvailable(tooBig ? 0x7FFFFFF0u : size);
    }
    std::atomic<int> lastFailures{0};
    std::atomic<int> offers{0};
    std::atomic<bool> tooBig{false};
};

size_t LinesContaining(SessionLogCapture& capture, const std::wstring& text) {
    size_t n = 0;
    for (const auto& line : capture.Lines()) n += line.text.find(text) != std::wstring::npos ? 1 : 0;
    return n;
}

class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        logsReachLoggers = capture.ReachesLoggers();
        g_pLogger = &capture;
    }
    void TearDown() override { g_pLogger = nullptr; }
    SessionLogCapture capture;
    bool logsReachLoggers = false;
};

using PipeRecovery = LoggedTest;

}  // namespace

TEST_F(PipeRecovery, AccessDeniedIsRetriedLikeAnAbsentServiceAndLoggedOnce) {
    const std::wstring name = sessiontest::UniquePipeName(L"denied");
    // A server end open for reading only: a client that asks to write is
    // denied (before its owner, as the service's, is looked at).
    ServicePipeSecurity security;
    HANDLE inbound = CreateNamedPipeW((L"\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1,
                                      4096, 4096, 0, security.get());
    ASSERT_NE(inbound, INVALID_HANDLE_VALUE);
    ScriptedService service(name);
    WatchedClient client(name);
    EXPECT_EQ(client.Start(), 0u) << "a denied first attempt must not stop the client";
    EXPECT_EQ(client.GetConnectResult(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(testenv::WaitFor([&] { return client.lastFailures.load() >= 3; }, 10000))
        << "the monitor stopped retrying after " << client.lastFailures.load() << " attempts";
    if (logsReachLoggers) {
        EXPECT_EQ(LinesContaining(capture, L"access to the pipe denied"), 1u);
    }

    // The access is fixed: the service's real pipe replaces the denying one.
    CloseHandle(inbound);
    ASSERT_TRUE(service.server.Start());
    EXPECT_TRUE(testenv::WaitFor([&] { return client.connected.load() == 1; }, 5000)) << "never reached";
    EXPECT_EQ(client.GetConnectResult(), 0u);
}

TEST_F(PipeRecovery, AMessageWithoutRoomIsOfferedAgainOnThePollNotInASpin) {
    const std::wstring name = sessiontest::UniquePipeName(L"noroom");
    ScriptedService service(name);
    ASSERT_TRUE(service.server.Start());
    WatchedClient client(name);
    client.tooBig = true;
    ASSERT_EQ(client.Start(), 0u);
    ASSERT_TRUE(testenv::WaitFor([&] { return client.connected.load() == 1; }, 5000));
    // The client's open returns before the server has counted the connection.
    ASSERT_TRUE(testenv::WaitFor([&] { return service.server.ClientCount() == 1; }, 5000));
    service.SendToAll(Message(0, 5, "first"));
    ASSERT_TRUE(testenv::WaitFor([&] { return client.offers.load() > 0; }, 5000));
    const int before = client.offers.load();
    Sleep(1000);
    const int inASecond = client.offers.load() - before;
    // The dispatcher's poll is 100 ms: about ten offers a second, not a busy loop.
    EXPECT_LE(inASecond, 20) << "offered " << inASecond << " times in one second";
    EXPECT_GE(inASecond, 3) << "offered again only " << inASecond << " times: stuck for good";
    if (logsReachLoggers) {
        EXPECT_EQ(LinesContaining(capture, L"no room for a message"), 1u);
    }

    // Once there is room the message is delivered, and what came after it too.
    service.SendToAll(Message(0, 5, "second"));
    client.tooBig = false;
    ASSERT_TRUE(testenv::WaitFor([&] { return client.Notifications().size() == 2; }, 5000));
    EXPECT_EQ(client.Notifications()[0].substr(16), "first");
    EXPECT_EQ(client.Notifications()[1].substr(16), "second");
    EXPECT_EQ(client.connected.load(), 1) << "the channel was dropped";
}
