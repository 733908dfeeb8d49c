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
