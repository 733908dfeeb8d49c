// KsGetConnectionHandle on handles that are not listeners: it answers at
// once, as the socket does, and spends no handle number.
#include "tcp/TcpTestFixture.h"

#include <future>

using namespace tcppeers;

TEST_F(TcpTest, AcceptOnAHandleThatIsNotAListenerAnswersAtOnceAndSpendsNoHandle) {
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    KSHANDLE connected = ConnectAndWait(port, &NewRecorder());
    ASSERT_NE(connected, 0u);
    KSHANDLE accepted = api.KsGetConnectionHandle(listener);
    ASSERT_NE(accepted, 0u);
    Record closedPort = LoopbackRecord(testenv::FreeTcpPort());
    KSHANDLE failed = api.KsConnectTo(closedPort.get(), TRUE, 1);
    ASSERT_NE(failed, 0u);
    ASSERT_TRUE(testenv::WaitFor([&] { return State(failed) == CONN_EVENT_FAILED; }, 20000));

    struct Case {
        const char* name;
        KSHANDLE handle;
    };
    for (const Case& c : {Case{"accepted connection", accepted}, Case{"connected connector", connected},
                          Case{"failed connector", failed}}) {
        auto call = std::async(std::launch::async, [&] {
            KSHANDLE h = api.KsGetConnectionHandle(c.handle);
            return std::make_pair(h, GetLastError());
        });
        bool answered = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(answered) << c.name << ": still waiting after 5 s";
        if (!answered) {
            // Closing the handle releases the wait; the rest of the test needs it.
            api.KsCloseConnection(c.handle);
            call.wait();
        }
        auto r = call.get();
        EXPECT_EQ(r.first, 0u) << c.name;
        EXPECT_EQ(r.second, static_cast<DWORD>(WSAEINVAL)) << c.name;
    }
    // The three refusals took no handle number: the next handle follows the last one made.
    unsigned short otherPort = 0;
    KSHANDLE next = ListenOnFreePort(&otherPort);
    EXPECT_EQ(next, failed + 1);
}

namespace {

// The listener's first CONNECTED callback holds its listen thread until released.
struct HeldListener {
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LONG calls = 0;
};

void CALLBACK HoldFirstConnected(KSHANDLE, DWORD event, DWORD context) {
    if (event != CONN_EVENT_CONNECTED) return;
    HeldListener* h = reinterpret_cast<HeldListener*>(static_cast<uintptr_t>(context));
    if (InterlockedIncrement(&h->calls) != 1) return;
    SetEvent(h->entered);
    WaitForSingleObject(h->release, 30000);
}

}  // namespace

// While the listener's callback holds its thread, nothing tells a waiting
// accept of the next connection: it still finds it, by asking the socket.
TEST_F(TcpTest, AnAcceptFindsAConnectionWhileTheListenersCallbackHoldsItsThread) {
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    HeldListener& held = *new HeldListener;  // the library may call it until KsCleanUp
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(listener, CONN_EVENT_CONNECTED, HoldFirstConnected,
                                                       static_cast<DWORD>(reinterpret_cast<uintptr_t>(&held))));
    KSHANDLE first = ConnectAndWait(port, &NewRecorder());
    ASSERT_NE(first, 0u);
    ASSERT_EQ(WaitForSingleObject(held.entered, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    KSHANDLE firstAccepted = api.KsGetConnectionHandle(listener);
    ASSERT_NE(firstAccepted, 0u) << GetLastError();

    // The accept waits before the connection comes, so it cannot take it at
    // once: only its own look at the socket finds it.
    auto accept = std::async(std::launch::async, [&] { return api.KsGetConnectionHandle(listener); });
    ASSERT_EQ(accept.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "an accept answered with nothing to accept";
    KSHANDLE second = ConnectAndWait(port, &NewRecorder());
    ASSERT_NE(second, 0u);
    const bool answered = accept.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    SetEvent(held.release);
    EXPECT_TRUE(answered) << "the accept waited for the listener's callback to return";
    KSHANDLE secondAccepted = accept.get();
    EXPECT_NE(secondAccepted, 0u);
    for (KSHANDLE h : {first, firstAccepted, second, secondAccepted, listener}) api.KsCloseConnection(h);
}
