// Closing while other threads are inside the library: during blocked reads,
// writes and accepts, from inside callbacks, and KsCleanUp while traffic
// runs. No crash, no hang, nothing left behind.
#include "helpers/ResourceUse.h"
#include "soak/SoakRun.h"
#include "tcp/TcpTestFixture.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

using namespace tcppeers;

namespace {

// What a call answered when its handle was closed under it: its stop code,
// or ERROR_FILE_NOT_FOUND when the close came first.
struct Answer {
    // The starting values cannot pass StoppedOrGone, so an answer that was never filled in shows
    // up as a failure.
    BOOL ok = TRUE;
    DWORD error = 0xDEAD;
};

// The call must have failed, and with one of two codes. The stop code depends on the call:
// ERROR_NOT_CONNECTED for reads and accepts, ERROR_FUNCTION_FAILED for writes.
bool StoppedOrGone(const Answer& a, DWORD stopCode) {
    return !a.ok && (a.error == stopCode || a.error == ERROR_FILE_NOT_FOUND);
}

// A pair whose ends close themselves from their own callbacks: the connector
// once connected, the accepted end once its peer is gone.
struct SelfClosing {
    // Counts finished closes, not pairs, so one pair adds at least two.
    std::atomic<int> closed{0};
    std::atomic<DWORD> worstError{0};
    std::atomic<DWORD> slowestMs{0};
};

// Serves both ends of a pair, each registered for just one of the two events. The connector's
// close here is what later raises CONN_EVENT_CLOSED on the accepted end, which then closes itself
// the same way.
void CALLBACK CloseItself(KSHANDLE h, DWORD event, DWORD context) {
    if (event != CONN_EVENT_CONNECTED && event != CONN_EVENT_CLOSED) return;
    // The context is a DWORD, so carrying a pointer in it relies on a 32-bit process.
    SelfClosing* s = reinterpret_cast<SelfClosing*>(static_cast<uintptr_t>(context));
    DWORD start = GetTickCount();
    DllApi::Get().KsCloseConnection(h);
    DWORD err = GetLastError();
    DWORD took = GetTickCount() - start;
    // The same end may be told twice (a late delivery and the event itself).
    if (err != 0 && err != ERROR_FILE_NOT_FOUND) s->worstError = err;
    if (took > s->slowestMs) s->slowestMs = took;
    // Raised last, so that once the test sees the count, this close's error and time are already
    // recorded.
    ++s->closed;
}

}  // namespace

// Each round blocks a read, a write and an accept on three handles, closes those handles from the
// test's thread, and checks how each call came back.
TEST_F(TcpTest, ClosesFromAnotherThreadDuringBlockedReadsWritesAndAccepts) {
    const int rounds = soak::Size(30, 300);
    // 32 MiB that the peer never reads: far more than the connection is expected to buffer, so the
    // write stays blocked until the close.
    std::vector<char> big(32u << 20, 'b');
    resources::Use base;
    int stopped = 0, gone = 0;
    // Round -1 only warms up: what first use leaves belongs in the baseline.
    for (int round = -1; round < rounds; ++round) {
        if (round == 0) {
            // The same 64 goes to AfterRun at the end, so baseline and final check assume the same
            // number of threads.
            resources::WarmUpThreads(64);
            base = resources::Now();
        }
        DllPair reading, writing;
        ASSERT_TRUE(MakeDllPair(&reading));
        ASSERT_TRUE(MakeDllPair(&writing));
        // Each thread signals just before its call, so no close happens before all three are
        // running. A close can still slip in between signal and call, which is why
        // ERROR_FILE_NOT_FOUND is accepted too.
        std::promise<void> entering[3];
        auto read = std::async(std::launch::async, [&] {
            Answer a;
            char buf[64];
            DWORD n = sizeof(buf);
            entering[0].set_value();
            // Nothing is ever written to this pair, so only the close can end the read.
            a.ok = api.KsReadData(reading.connector, buf, &n, INFINITE);
            a.error = GetLastError();
            return a;
        });
        auto write = std::async(std::launch::async, [&] {
            Answer a;
            DWORD n = static_cast<DWORD>(big.size());
            entering[1].set_value();
            a.ok = api.KsWriteData(writing.accepted, big.data(), &n, 0);
            a.error = GetLastError();
            return a;
        });
        auto accept = std::async(std::launch::async, [&] {
            Answer a;
            entering[2].set_value();
            // The listener's one connection was already taken by MakeDllPair, so this waits for
            // another that never comes.
            a.ok = api.KsGetConnectionHandle(writing.listener) != 0;
            a.error = GetLastError();
            return a;
        });
        for (auto& e : entering) e.get_future().wait();
        // Sometimes at once, sometimes once the calls are surely waiting.
        if (round % 2) Sleep(20);
        // Even rounds get here without a pause; odd ones, and round -1 since -1 % 2 is not zero,
        // sleep 20 ms first.
        for (KSHANDLE h : {reading.connector, writing.accepted, writing.listener}) api.KsCloseConnection(h);
        // Checked before get(), which would wait without limit.
        for (auto* f : {&read, &write, &accept})
            ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
        Answer r = read.get(), w = write.get(), a = accept.get();
        EXPECT_TRUE(StoppedOrGone(r, ERROR_NOT_CONNECTED)) << "read " << r.error << " round " << round;
        EXPECT_TRUE(StoppedOrGone(w, ERROR_FUNCTION_FAILED)) << "write " << w.error << " round " << round;
        EXPECT_TRUE(StoppedOrGone(a, ERROR_NOT_CONNECTED)) << "accept " << a.error << " round " << round;
        if (round >= 0) {
            // Three answers a round, so 30 rounds give stopped + gone = 90; the warm-up is left
            // out.
            for (const Answer& x : {r, w, a}) (x.error == ERROR_FILE_NOT_FOUND ? gone : stopped)++;
        }
        // The other three handles of the two pairs, so that no round leaves anything open for the
        // final comparison.
        for (KSHANDLE h : {reading.accepted, reading.listener, writing.connector}) api.KsCloseConnection(h);
    }
    std::printf("%d rounds: %d calls stopped while waiting, %d found their handle already closed\n", rounds, stopped,
                gone);
    resources::Use after;
    EXPECT_TRUE(resources::SettlesTo(base, resources::AfterRun(64), resources::kSettleMs, &after))
        << "baseline " << resources::Describe(base) << "\nafter    " << resources::Describe(after);
}

// Makes one pair at a time and lets it take itself down: the test closes neither end, it only
// waits until both have reported.
TEST_F(TcpTest, ConnectionsThatCloseThemselvesFromTheirCallbacks) {
    const int rounds = soak::Size(300, 3000);
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    Record rec = LoopbackRecord(port);
    SelfClosing* s = new SelfClosing;  // callbacks may run until KsCleanUp
    const DWORD ctx = static_cast<DWORD>(reinterpret_cast<uintptr_t>(s));
    int expected = 0;
    for (int round = 0; round < rounds; ++round) {
        KSHANDLE c = api.KsConnectTo(rec.get(), TRUE, 1);
        ASSERT_NE(c, 0u);
        ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(c, CONN_EVENT_CONNECTED, CloseItself, ctx));
        KSHANDLE a = api.KsGetConnectionHandle(listener);
        ASSERT_NE(a, 0u) << GetLastError();
        // Registered once the peer may already be gone: then it is told at once.
        ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(a, CONN_EVENT_CLOSED, CloseItself, ctx));
        // One close for each end: 2 after the first round, 600 after 300. The wait uses >= because
        // an event told twice raises the count further.
        expected += 2;
        ASSERT_TRUE(testenv::WaitFor([&] { return s->closed.load() >= expected; }, 10000)) << "round " << round;
    }
    std::printf("%d pairs closed themselves from their callbacks; slowest close %lu ms\n", rounds,
                static_cast<unsigned long>(s->slowestMs.load()));
    EXPECT_EQ(s->worstError.load(), 0u);
    EXPECT_LT(s->slowestMs.load(), 5000u) << "a close inside a callback waited for the connection's threads";
}

// Each round opens 16 pairs, keeps every end busy, and calls KsCleanUp in the middle of it. The
// threads are never told to stop; they end when the library refuses their calls.
TEST_F(TcpTest, CleanUpWhileTrafficRunsEndsEveryCallAndLeavesNothing) {
    const int rounds = soak::Size(5, 30);
    const int kPairs = 16;
    resources::Use base;
    // Round -1 only warms up: what first use leaves belongs in the baseline.
    for (int round = -1; round < rounds; ++round) {
        if (round == 0) {
            resources::WarmUpThreads(4 * kPairs + 32);
            base = resources::Now();
        }
        if (round > -1) {
            // The previous round ended in KsCleanUp, so the library has to be started again; round
            // -1 uses it as the fixture left it.
            ASSERT_EQ(api.KsInit(), 0u);
        }
        ListenerWithPairs opened = OpenPairs(kPairs);
        ASSERT_EQ(opened.pairs.size(), static_cast<size_t>(kPairs));
        const KSHANDLE listener = opened.listener;
        const unsigned short port = opened.port;
        auto& pairs = opened.pairs;
        // Each thread counts itself in, and cleanup waits for all of them: 16 pairs with two ends
        // and two threads an end make 64, plus the connecting and the accepting thread, 66.
        std::atomic<int> running{0};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> threads;
        const DWORD start = GetTickCount();
        // Writers and readers on every end, a thread making and closing
        // connections, an accept loop: each until the library refuses.
        for (auto& p : pairs) {
            for (KSHANDLE h : {p.first, p.second}) {
                threads.emplace_back([&, h] {
                    ++running;
                    std::vector<char> buf(16 * 1024, 'x');
                    for (;;) {
                        // Set anew on each pass, because the call may change n.
                        DWORD n = static_cast<DWORD>(buf.size());
                        if (!api.KsWriteData(h, buf.data(), &n, 0)) break;
                    }
                    DWORD e = GetLastError();
                    // A blocked write gives the first code; one that comes after cleanup has begun
                    // may find the library down or its handle gone.
                    if (e != ERROR_FUNCTION_FAILED && e != ERROR_DLL_INIT_FAILED && e != ERROR_FILE_NOT_FOUND) ++unexpected;
                });
                threads.emplace_back([&, h] {
                    ++running;
                    std::vector<char> buf(16 * 1024);
                    for (;;) {
                        DWORD n = static_cast<DWORD>(buf.size());
                        if (!api.KsReadData(h, buf.data(), &n, INFINITE)) break;
                    }
                    DWORD e = GetLastError();
                    if (e != ERROR_NOT_CONNECTED && e != ERROR_DLL_INIT_FAILED && e != ERROR_FILE_NOT_FOUND &&
                        e != ERROR_NOT_READY)
                        ++unexpected;
                });
            }
        }
        threads.emplace_back([&] {
            ++running;
            Record rec = LoopbackRecord(port);
            // A limit of 30 seconds in case the library never refuses; normally a zero handle ends
            // the loop.
            while (GetTickCount() - start < 30000) {
                KSHANDLE c = api.KsConnectTo(rec.get(), TRUE, 1);
                if (c == 0) break;
                api.KsCloseConnection(c);
            }
        });
        threads.emplace_back([&] {
            ++running;
            // Accepted handles are not closed here, so KsCleanUp also meets connections nobody
            // else holds.
            while (api.KsGetConnectionHandle(listener) != 0) {
            }
        });
        while (running < static_cast<int>(threads.size())) Sleep(1);
        // Gives the traffic time to build up, so that cleanup meets calls that are really waiting.
        Sleep(100);
        DWORD cleanupStart = GetTickCount();
        api.KsCleanUp();
        DWORD took = GetTickCount() - cleanupStart;
        // The threads use this round's locals by reference, so they must all end before the round
        // does.
        for (auto& t : threads) t.join();
        EXPECT_LT(took, 15000u) << "round " << round;
        EXPECT_EQ(unexpected.load(), 0) << "a call ended with a code no stop gives, round " << round;
    }
    resources::Use after;
    EXPECT_TRUE(resources::SettlesTo(base, resources::AfterRun(4 * kPairs + 32), resources::kSettleMs, &after))
        << "baseline " << resources::Describe(base) << "\nafter    " << resources::Describe(after);
    std::printf("%d rounds of KsCleanUp under traffic on %d pairs; after: %s (baseline %s)\n", rounds, kPairs,
                resources::Describe(after).c_str(), resources::Describe(base).c_str());
}
