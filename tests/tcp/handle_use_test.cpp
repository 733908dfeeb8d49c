// What an open connection costs in handles: an established connection holds
// its socket (tied to the completion port), and the stop event a blocked read
// or write also waits on is made by the first such wait; the event the call
// itself waits on is its thread's.
#include "tcp/TcpTestFixture.h"

#include "helpers/ResourceUse.h"

#include <memory>

using namespace tcppeers;

namespace {

// An established pair needs no thread, so none is started for these.
const size_t kPairs = 16;
// How long the late writer waits for a read to reach its wait.
const DWORD kReadWaitsWithinMs = 10000;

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

// One thread for the whole test that writes a byte when asked: started, and
// its first write made (which makes its thread's wait event), before the
// baseline, so what it holds is in every count. A late write waits until the
// handles are more than the count it was given: the stop event a read makes
// once its receive is pending, so the byte finds the read waiting.
class LateWriter {
public:
    LateWriter() : m_thread([this] { Run(); }) {}
    ~LateWriter() {
        Ask(0, -1);
        m_thread.join();
    }
    // Writes one byte to h now (beforeRead < 0) or once the handles exceed beforeRead.
    void Ask(KSHANDLE h, long beforeRead) {
        m_target = h;
        m_beforeRead = beforeRead;
        m_sawWait = false;
        SetEvent(m_go.get());
    }
    // The write's result; sawWait: the handles rose before it.
    DWORD Done(bool* sawWait) {
        if (WaitForSingleObject(m_done.get(), 30000) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
        if (sawWait) *sawWait = m_sawWait;
        return m_result;
    }

private:
    void Run() {
        for (;;) {
            WaitForSingleObject(m_go.get(), INFINITE);
            if (m_target == 0) return;
            // After one read that made nothing, the rest are not waited for.
            if (m_beforeRead >= 0 && !m_missed) {
                m_sawWait = testenv::WaitFor([&] { return resources::CountHandles() > m_beforeRead; },
                                             kReadWaitsWithinMs);
                m_missed = !m_sawWait;
            }
            m_result = WriteAll(m_target, "y", 1);
            SetEvent(m_done.get());
        }
    }

    struct EventCloser {
        void operator()(void* h) const { CloseHandle(h); }
    };
    using Event = std::unique_ptr<void, EventCloser>;
    Event m_go{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    Event m_done{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    volatile KSHANDLE m_target = 0;
    volatile long m_beforeRead = -1;
    volatile bool m_sawWait = false;
    bool m_missed = false;
    volatile DWORD m_result = 0;
    std::thread m_thread;
};

}  // namespace

TEST_F(TcpTest, ConnectionsThatNeverWaitHoldNoWaitEvents) {
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    LateWriter writer;
    // Warm: the listener's first accept makes its own events, and this thread
    // and the writer's have their wait events. The pair stays open to the
    // end, so no close runs while the counts below are taken.
    auto warm = ConnectPairs(listener, port, 1);
    ASSERT_EQ(warm.size(), 1u);
    writer.Ask(warm.front().first, -1);
    ASSERT_EQ(writer.Done(nullptr), 0u);
    {
        std::vector<char> got;
        ASSERT_EQ(ReadExactly(warm.front().second, 1, &got), 0u);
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
    // The socket alone; besides, Wine's socket layer keeps an event for each
    // port worker that completed an accept (one a processor at most).
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_LE(idle - before, static_cast<long>(2 * kPairs + info.dwNumberOfProcessors) + 4);

    // A read that has to wait makes its connection's stop event, and is woken.
    for (size_t i = 0; i < pairs.size(); ++i) {
        writer.Ask(pairs[i].first, resources::CountHandles());
        std::vector<char> got;
        EXPECT_EQ(ReadExactly(pairs[i].second, 2, &got), 0u);
        bool sawWait = false;
        EXPECT_EQ(writer.Done(&sawWait), 0u);
        EXPECT_TRUE(sawWait) << "pair " << i << ": no handle made while its read waited";
        EXPECT_EQ(std::string(got.begin(), got.end()), "xy");
    }
    const long waited = SettledHandleCount();
    std::printf("per endpoint: %.2f handles once the accepted sides waited\n", HandlesPerEndpoint(before, waited));
    EXPECT_GE(waited - idle, static_cast<long>(kPairs)) << "the stop event of each reader";
    // The stop events and nothing else: the threads that read and wrote had
    // their wait events before.
    EXPECT_LE(waited - idle, static_cast<long>(kPairs) + 3);

    for (auto& p : pairs) {
        api.KsCloseConnection(p.first);
        api.KsCloseConnection(p.second);
    }
    api.KsCloseConnection(warm.front().first);
    api.KsCloseConnection(warm.front().second);
}
