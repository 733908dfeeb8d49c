// What an open connection costs in handles: an established connection holds
// its socket (tied to the completion port), and the stop event a blocked read
// or write also waits on is made by the first such wait; the event the call
// itself waits on is its thread's.
#include "tcp/TcpTestFixture.h"

#include "helpers/ResourceUse.h"

using namespace tcppeers;

namespace {

// Within what the thread cache keeps parked, so no pair starts a thread.
const size_t kPairs = 16;

double HandlesPerEndpoint(long before, long after) { return static_cast<double>(after - before) / (2 * kPairs); }

// Closes finish on threads of their own: the count once it has held still
// for a quarter of a second (or what it is after 10 s).
long SettledHandleCount() {
    const DWORD start = GetTickCount();
    long last = resources::CountHandles();
    DWORD stillSince = GetTickCount();
    while (GetTickCount() - stillSince < 250 && GetTickCount() - start < 10000) {
        Sleep(50);
        const long now = resources::CountHandles();
        if (now != last) stillSince = GetTickCount();
        last = now;
    }
    return last;
}

}  // namespace

TEST_F(TcpTest, ConnectionsThatNeverWaitHoldNoWaitEvents) {
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    // Warm: the listener's first accept makes its own events, and the thread
    // cache has parked threads to hand out.
    {
        auto warm = ConnectPairs(listener, port, kPairs);
        ASSERT_EQ(warm.size(), kPairs);
        ASSERT_EQ(WriteAll(warm.front().first, "w", 1), 0u);
        std::vector<char> got;
        ASSERT_EQ(ReadExactly(warm.front().second, 1, &got), 0u);
        for (auto& p : warm) {
            api.KsCloseConnection(p.first);
            api.KsCloseConnection(p.second);
        }
    }
    const long before = SettledHandleCount();
    ASSERT_GT(before, 0);

    // Each connector writes one byte its accepted side finds waiting: nothing
    // blocks, so nothing is made.
    auto pairs = ConnectPairs(listener, port, kPairs);
    ASSERT_EQ(pairs.size(), kPairs);
    for (auto& p : pairs) ASSERT_EQ(WriteAll(p.first, "x", 1), 0u);
    const long idle = SettledHandleCount();
    std::printf("per endpoint: %.2f handles without a wait\n", HandlesPerEndpoint(before, idle));
    // The socket alone.
    EXPECT_LE(HandlesPerEndpoint(before, idle), 1.5);

    // A read that has to wait makes its connection's stop event, and is woken.
    for (auto& p : pairs) {
        std::thread late([&] {
            Sleep(20);
            WriteAll(p.first, "y", 1);
        });
        std::vector<char> got;
        EXPECT_EQ(ReadExactly(p.second, 2, &got), 0u);
        late.join();
        EXPECT_EQ(std::string(got.begin(), got.end()), "xy");
    }
    const long waited = SettledHandleCount();
    std::printf("per endpoint: %.2f handles once the accepted sides waited\n", HandlesPerEndpoint(before, waited));
    EXPECT_GE(waited - idle, static_cast<long>(kPairs)) << "the stop event of each reader";
    // The writers' threads have ended with their events: a few more at most,
    // this thread's (its wait event, and what Wine's socket layer keeps for it).
    EXPECT_LE(waited - idle, static_cast<long>(kPairs) + 3);

    for (auto& p : pairs) {
        api.KsCloseConnection(p.first);
        api.KsCloseConnection(p.second);
    }
}
