// The pipe client getting over what a service can do to it: refusing access
// for a while, sending a message the client has no room for, and becoming
// busy while an open waits for it.
#include "PipeClientRig.h"

#include "helpers/PipeRawServer.h"
#include "helpers/SessionLogCapture.h"
#include "helpers/SessionPipeFixture.h"

#include <gtest/gtest.h>

#include <future>

using valtlib::CValtException;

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
    // A server end open for reading only: a client that asks to write is denied.
    HANDLE inbound = CreateNamedPipeW((L"\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1,
                                      4096, 4096, 0, nullptr);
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

namespace {

struct Opener : public CPipeClient {
    void Close(CConnection*) override {}
};

DWORD CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (CValtException* e) {
        DWORD code = e->m_code;
        delete e;
        return code;
    }
    return 0;
}

}  // namespace

// An open that may wait 150 ms for a missing pipe retries every 100 ms; a
// pipe that turns up busy at the last retry must not be waited for with the
// wait left over turned into a wrapped (49-day) time-out.
TEST(OpenPipe, AWaitThatIsNotAStepMultipleStaysWithinItself) {
    const std::wstring name = sessiontest::UniquePipeName(L"wrap");
    Opener opener;
    std::promise<void> opening;
    CConnection* opened = nullptr;
    auto open = std::async(std::launch::async, [&] {
        opening.set_value();
        return CodeOf([&] { opened = opener.OpenPipe(name.c_str(), FALSE, nullptr, 150); });
    });
    opening.get_future().wait();
    // The retries come at 0, 100 and 200 ms (0, 100, 150 once mended); the
    // pipe appears, busy, between the last two.
    Sleep(150);
    PipeRawServer server(name, 1, 50);
    ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
    HANDLE occupant = CreateFileW(server.full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(occupant, INVALID_HANDLE_VALUE);
    bool answered = open.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "OpenPipe(150 ms) still waiting after 5 s";
    if (!answered) {
        // Let the waiting open through so the test can end.
        CloseHandle(occupant);
        occupant = INVALID_HANDLE_VALUE;
        DisconnectNamedPipe(server.pipe);
        server.Accept();
    }
    DWORD code = open.get();
    if (opened) opened->Close();
    if (occupant != INVALID_HANDLE_VALUE) CloseHandle(occupant);
    if (answered) {
        EXPECT_TRUE(code == ERROR_FILE_NOT_FOUND || code == ERROR_PIPE_BUSY || code == ERROR_SEM_TIMEOUT) << code;
    }
}
