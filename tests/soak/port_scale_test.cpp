// Nine thousand pairs in one process on the completion port: every pair
// carries data, checked byte for byte; idle, the library holds a few threads
// in all and about one handle an endpoint; once every pair is closed the
// process is back to its baseline. Run in a Wine prefix of its own, alone:
// every socket of a prefix is a descriptor of its one wineserver, which
// holds 20,000 at most.
#include "helpers/ResourceUse.h"
#include "tcp/TcpTestFixture.h"

#include <atomic>
#include <cstdio>
#include <map>

using namespace tcppeers;

namespace {

const size_t kPairs = 9000;
// Beyond the processor count's workers: the port's monitor, the logger's
// and the session manager's threads, and room for the monitor's extra workers.
const long kThreadsOverProcessors = 8;
const long kHandlesPerEndpoint = 2;
const double kPrivateKiBPerEndpoint = 16;
// What may stay once all is closed: heap segments grown for 18,000 endpoints
// and what Wine keeps; the handles of objects made once, on first use, and
// one a processor (the wait event Wine's socket layer makes for each worker
// that has accepted or closed sockets).
const int64_t kPrivateKeptBytes = int64_t{96} << 20;
const long kHandlesKept = 16;
// What a second round may add to what the first kept: a worker's event for
// its own overlapped calls, made on the worker's first one; committed pages
// the heaps grew to under load (up to 29 MiB seen beside a busy suite).
const int64_t kPrivateGrowthBytes = int64_t{64} << 20;
// Bytes still allocated after the second round over after the first: 512
// KiB is 29 bytes an endpoint, so a leak of any object per connection shows.
const int64_t kHeapBusyGrowthBytes = int64_t{512} << 10;

struct Pairs {
    std::vector<std::pair<KSHANDLE, KSHANDLE>> list;
    const char* refusedBy = nullptr;
    DWORD refusal = 0;
};

DWORD LocalPort(DllApi& api, KSHANDLE h) {
    DWORD localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0;
    api.KsGetTcpConnectionInfo(h, &localAddress, &localPort, &remoteAddress, &remotePort);
    return localPort;
}

// Counts CONN_EVENT_CONNECTED and CONN_EVENT_FAILED: unlike a recorder it
// keeps nothing per event, so a round allocates nothing that stays.
struct ConnectOutcomes {
    std::atomic<int> connected{0}, failed{0};
};

void CALLBACK CountOutcome(KSHANDLE, DWORD event, DWORD context) {
    auto* outcomes = reinterpret_cast<ConnectOutcomes*>(static_cast<uintptr_t>(context));
    if (event == CONN_EVENT_CONNECTED) ++outcomes->connected;
    if (event == CONN_EVENT_FAILED) ++outcomes->failed;
}

// Connects count pairs through the listener, a batch at a time (within the
// listen backlog), each batch's connects all made before it is accepted.
void Open(DllApi& api, const ProtocolParameter* rec, KSHANDLE listener, size_t count, Pairs* pairs) {
    const size_t kBatch = 64;
    // Called until KsCleanUp, which outlives the round.
    static ConnectOutcomes outcomes;
    outcomes.connected = 0;
    outcomes.failed = 0;
    int connected = 0;
    while (pairs->list.size() < count) {
        std::vector<KSHANDLE> connectors;
        for (size_t i = 0; i < kBatch && pairs->list.size() + connectors.size() < count; ++i) {
            KSHANDLE c = api.KsConnectTo(rec, TRUE, 1);
            if (c == 0) {
                pairs->refusedBy = "KsConnectTo";
                pairs->refusal = GetLastError();
                return;
            }
            api.KsRegisterConnectionEventsCallback(c, CONN_EVENT_CONNECTED | CONN_EVENT_FAILED, CountOutcome,
                                                   static_cast<DWORD>(reinterpret_cast<uintptr_t>(&outcomes)));
            connectors.push_back(c);
        }
        connected += static_cast<int>(connectors.size());
        if (!testenv::WaitFor([&] { return outcomes.connected.load() >= connected; }, 20000) ||
            outcomes.failed.load() != 0) {
            pairs->refusedBy = "connect (no CONN_EVENT_CONNECTED)";
            return;
        }
        // Accepted in whatever order they came: each is paired with the
        // connector whose local port is its remote one.
        std::map<DWORD, KSHANDLE> byPort;
        for (KSHANDLE c : connectors) byPort[LocalPort(api, c)] = c;
        for (size_t i = 0; i < connectors.size(); ++i) {
            KSHANDLE a = api.KsGetConnectionHandle(listener);
            if (a == 0) {
                pairs->refusedBy = "KsGetConnectionHandle";
                pairs->refusal = GetLastError();
                return;
            }
            DWORD localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0;
            api.KsGetTcpConnectionInfo(a, &localAddress, &localPort, &remoteAddress, &remotePort);
            auto it = byPort.find(remotePort);
            if (it == byPort.end()) {
                pairs->refusedBy = "accepted a connection of no connector";
                return;
            }
            pairs->list.emplace_back(it->second, a);
        }
    }
}

// 256 bytes each way on every pair, all written before any is read back.
long long CarryData(const Pairs& pairs) {
    const size_t n = pairs.list.size();
    for (size_t i = 0; i < n; ++i) {
        std::vector<char> up = Pattern(static_cast<uint32_t>(2 * i + 1), 256);
        std::vector<char> down = Pattern(static_cast<uint32_t>(2 * i + 2), 256);
        if (WriteAll(pairs.list[i].first, up.data(), up.size()) || WriteAll(pairs.list[i].second, down.data(), down.size()))
            return static_cast<long long>(i);
    }
    for (size_t i = 0; i < n; ++i) {
        std::vector<char> gotUp, gotDown;
        if (ReadExactly(pairs.list[i].second, 256, &gotUp) || ReadExactly(pairs.list[i].first, 256, &gotDown) ||
            gotUp != Pattern(static_cast<uint32_t>(2 * i + 1), 256) ||
            gotDown != Pattern(static_cast<uint32_t>(2 * i + 2), 256))
            return static_cast<long long>(i);
    }
    return -1;
}

struct RoundFigures {
    resources::Use held, after;
    int64_t heapBusyAfter = -1;
};

// The heaps' allocated bytes once they stop going down (the logger's queue
// and late deliveries drain after the last close), within timeoutMs.
int64_t SettledHeapBusy(unsigned timeoutMs) {
    int64_t last = resources::HeapBusyBytes();
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        Sleep(250);
        const int64_t now = resources::HeapBusyBytes();
        if (now >= last) return now;
        last = now;
    }
    return last;
}

// Opens the pairs, checks what they cost idle, carries data through each,
// closes them all and waits until the process is within bounds of base.
void Round(DllApi& api, const ProtocolParameter* rec, KSHANDLE listener, const resources::Use& beforeInit,
           const resources::Use& base, const resources::Bounds& kept, RoundFigures* figures) {
    Pairs pairs;
    const DWORD start = GetTickCount();
    Open(api, rec, listener, kPairs, &pairs);
    const DWORD opened = GetTickCount() - start;
    figures->held = resources::Now();
    const resources::Use& held = figures->held;
    const double endpoints = 2.0 * static_cast<double>(pairs.list.size());
    std::printf("%zu pairs open in %lu ms\nbaseline: %s\nheld:     %s\n", pairs.list.size(),
                static_cast<unsigned long>(opened), resources::Describe(base).c_str(),
                resources::Describe(held).c_str());
    ASSERT_EQ(pairs.list.size(), kPairs) << "refused by " << (pairs.refusedBy ? pairs.refusedBy : "?") << " with "
                                         << pairs.refusal;

    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const long threadBound = static_cast<long>(info.dwNumberOfProcessors) + kThreadsOverProcessors;
    // Idle means once the workers the monitor added while the pairs opened
    // have ended (5 s after their last item).
    long libraryThreads = held.threads - beforeInit.threads;
    testenv::WaitFor([&] {
        libraryThreads = resources::CountThreads() - beforeInit.threads;
        return libraryThreads <= threadBound;
    }, 20000);
    const double handles = (held.handles - base.handles) / endpoints;
    const double privateKiB = (held.privateBytes - base.privateBytes) / endpoints / 1024.0;
    std::printf("idle: %ld library threads (%lu processors); per endpoint %.2f handles, %.1f KiB private\n",
                libraryThreads, static_cast<unsigned long>(info.dwNumberOfProcessors), handles, privateKiB);
    EXPECT_LE(libraryThreads, threadBound);
    EXPECT_LE(handles, kHandlesPerEndpoint);
    EXPECT_LE(privateKiB, kPrivateKiBPerEndpoint);

    const DWORD carryStart = GetTickCount();
    EXPECT_EQ(CarryData(pairs), -1) << "a pair did not carry its bytes";
    std::printf("256 bytes each way on every pair in %lu ms\n", static_cast<unsigned long>(GetTickCount() - carryStart));

    const DWORD closeStart = GetTickCount();
    // The accepted end first: the end that closes first waits out TIME_WAIT,
    // and on the listener's side that holds no ephemeral port the next
    // round's connects need (the connector binds to port 0).
    for (auto& p : pairs.list) {
        api.KsCloseConnection(p.second);
        api.KsCloseConnection(p.first);
    }
    EXPECT_TRUE(resources::SettlesTo(base, kept, resources::kSettleMs, &figures->after))
        << "baseline " << resources::Describe(base) << "\nafter    " << resources::Describe(figures->after);
    figures->heapBusyAfter = SettledHeapBusy(10000);
    std::printf("closed and settled in %lu ms; after: %s (%.1f MiB private over the baseline), %.1f MiB allocated\n",
                static_cast<unsigned long>(GetTickCount() - closeStart), resources::Describe(figures->after).c_str(),
                (figures->after.privateBytes - base.privateBytes) / 1048576.0, figures->heapBusyAfter / 1048576.0);
}

// The second round starts where the first one settled and must end there:
// what the first kept is the heap's, not one connection's, and the bytes
// still allocated after it are those after the first.
TEST(PortScale, NineThousandPairsCarryDataHeldByAFewThreads) {
    DllApi& api = DllApi::Get();
    resources::WarmUpThreads(64);
    const resources::Use beforeInit = resources::Now();
    ASSERT_EQ(api.KsInit(), 0u);
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    Record rec = LoopbackRecord(port);
    const resources::Use base = resources::Now();
    std::printf("before KsInit: %s\n", resources::Describe(beforeInit).c_str());

    RoundFigures first, second;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    Round(api, rec.get(), listener, beforeInit, base,
          resources::Bounds{kHandlesKept + static_cast<long>(info.dwNumberOfProcessors), 0, kPrivateKeptBytes}, &first);
    if (HasFatalFailure()) return;
    Round(api, rec.get(), listener, beforeInit, first.after,
          resources::Bounds{static_cast<long>(info.dwNumberOfProcessors), 0, kPrivateGrowthBytes}, &second);
    ASSERT_GE(first.heapBusyAfter, 0) << "a heap of the process cannot be walked";
    std::printf("allocated after the second round: %+.1f KiB over the first\n",
                (second.heapBusyAfter - first.heapBusyAfter) / 1024.0);
    EXPECT_LE(second.heapBusyAfter, first.heapBusyAfter + kHeapBusyGrowthBytes)
        << "the second round left allocations behind";
    api.KsCloseConnection(listener);
    api.KsCleanUp();
}

}  // namespace
