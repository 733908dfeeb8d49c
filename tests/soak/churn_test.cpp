// Connections made and closed by the thousand from several threads, then a
// few hundred at once closed in one burst: afterwards the process holds what
// it held before, within a few seconds.
#include "helpers/ResourceUse.h"
#include "soak/SoakRun.h"
#include "tcp/TcpTestFixture.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

using namespace tcppeers;

namespace {

// One worker's connects report here; nothing is allocated per cycle, so the
// test's own memory does not grow with the count.
struct Worker {
    Worker() : outcome(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Worker() { CloseHandle(outcome); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    HANDLE outcome;
    std::atomic<DWORD> lastEvent{0};
    KSHANDLE listener = 0;
    unsigned short port = 0;
    long cycles = 0;
    std::string problem;
};

void CALLBACK OnConnectOutcome(KSHANDLE, DWORD event, DWORD context) {
    Worker* w = reinterpret_cast<Worker*>(static_cast<uintptr_t>(context));
    w->lastEvent = event;
    SetEvent(w->outcome);
}

// Connect, accept, a message each way, close both ends.
bool Cycle(DllApi& api, Worker* w, const ProtocolParameter* rec, long i) {
    KSHANDLE c = api.KsConnectTo(rec, TRUE, 1);
    if (c == 0) {
        w->problem = "KsConnectTo " + std::to_string(GetLastError());
        return false;
    }
    api.KsRegisterConnectionEventsCallback(c, CONN_EVENT_CONNECTED | CONN_EVENT_FAILED, OnConnectOutcome,
                                           static_cast<DWORD>(reinterpret_cast<uintptr_t>(w)));
    bool connected = WaitForSingleObject(w->outcome, 10000) == WAIT_OBJECT_0 && w->lastEvent == CONN_EVENT_CONNECTED;
    KSHANDLE a = connected ? api.KsGetConnectionHandle(w->listener) : 0;
    char up[64], down[64], got[64];
    for (int k = 0; k < 64; ++k) {
        up[k] = static_cast<char>(i + k);
        down[k] = static_cast<char>(i * 3 + k);
    }
    bool ok = a != 0 && WriteAll(c, up, sizeof(up)) == 0;
    DWORD n = sizeof(got);
    ok = ok && api.KsReadData(a, got, &n, 10000) && n == sizeof(got) && memcmp(got, up, n) == 0;
    ok = ok && WriteAll(a, down, sizeof(down)) == 0;
    n = sizeof(got);
    ok = ok && api.KsReadData(c, got, &n, 10000) && n == sizeof(got) && memcmp(got, down, n) == 0;
    if (!ok) w->problem = "cycle " + std::to_string(i) + ": connected " + std::to_string(connected) + ", accepted " +
                          std::to_string(a != 0) + ", last error " + std::to_string(GetLastError());
    api.KsCloseConnection(c);
    if (a) api.KsCloseConnection(a);
    return ok;
}

}  // namespace

TEST_F(TcpTest, ThousandsOfCyclesAndHundredsAtOnceLeaveNothingBehind) {
    const int kWorkers = 4;
    const long cycles = soak::Size<long>(2000, 20000);
    const size_t concurrent = soak::Size<size_t>(200, 400);

    std::vector<Worker> workers(kWorkers);
    std::vector<Record> records;
    for (Worker& w : workers) {
        w.listener = ListenOnFreePort(&w.port);
        ASSERT_NE(w.listener, 0u);
        records.push_back(LoopbackRecord(w.port));
    }
    // What the run's first use of everything leaves (Winsock, the thread
    // sets, what Wine keeps of ended threads) belongs in the baseline.
    ASSERT_TRUE(Cycle(api, &workers[0], records[0].get(), 0)) << workers[0].problem;
    const size_t peakThreads = concurrent * 2 + kWorkers + 16;
    resources::WarmUpThreads(peakThreads);
    const resources::Use base = resources::Now();

    DWORD start = GetTickCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
        threads.emplace_back([&, t] {
            Worker& w = workers[t];
            for (long i = 0; i < cycles / kWorkers && GetTickCount() - start < 600000; ++i) {
                if (!Cycle(api, &w, records[t].get(), i)) return;
                ++w.cycles;
            }
        });
    }
    for (auto& th : threads) th.join();
    DWORD cyclesTook = GetTickCount() - start;
    long done = 0;
    for (Worker& w : workers) {
        done += w.cycles;
        EXPECT_TRUE(w.problem.empty()) << w.problem;
    }
    EXPECT_EQ(done, cycles / kWorkers * kWorkers);
    // Handles and threads as resources::AfterRun says; memory held tighter:
    // a leak of 2 KiB a cycle would show.
    resources::Use afterCycles;
    EXPECT_TRUE(resources::SettlesTo(base, {16, 0, 4 << 20}, resources::kSettleMs, &afterCycles))
        << "baseline " << resources::Describe(base) << "\nafter    " << resources::Describe(afterCycles);

    // A few hundred at once, every one carrying data, closed in one burst.
    std::vector<std::pair<KSHANDLE, KSHANDLE>> pairs = ConnectPairs(workers[0].listener, workers[0].port, concurrent);
    ASSERT_EQ(pairs.size(), concurrent);
    for (size_t i = 0; i < pairs.size(); ++i) {
        std::vector<char> data = Pattern(static_cast<uint32_t>(i), 256), got;
        ASSERT_EQ(WriteAll(pairs[i].first, data.data(), data.size()), 0u);
        ASSERT_EQ(ReadExactly(pairs[i].second, data.size(), &got), 0u);
        ASSERT_EQ(got, data) << "pair " << i;
    }
    const resources::Use held = resources::Now();
    for (auto& p : pairs) {
        api.KsCloseConnection(p.first);
        api.KsCloseConnection(p.second);
    }

    resources::Use after;
    DWORD settleStart = GetTickCount();
    bool settled = resources::SettlesTo(base, resources::AfterRun(peakThreads), resources::kSettleMs, &after);
    std::printf("%ld connect/accept/close cycles by %d threads in %lu ms (%.0f a second)\n", done, kWorkers,
                static_cast<unsigned long>(cyclesTook), done * 1000.0 / (cyclesTook ? cyclesTook : 1));
    std::printf("baseline:      %s\nafter cycles:  %s\n%zu at once:   %s\nafter closing: %s (%lu ms)\n",
                resources::Describe(base).c_str(), resources::Describe(afterCycles).c_str(), pairs.size(),
                resources::Describe(held).c_str(), resources::Describe(after).c_str(),
                static_cast<unsigned long>(GetTickCount() - settleStart));
    EXPECT_TRUE(settled) << "baseline " << resources::Describe(base) << "\nafter    " << resources::Describe(after);
}
