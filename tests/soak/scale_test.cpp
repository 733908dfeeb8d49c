// How many connections one 32-bit process holds, what it costs per
// endpoint, and what the caller sees when the process runs out: every pair
// carries data, a refusal is a clear error, and closing everything brings
// the process back to where it started.
#include "helpers/ResourceUse.h"
#include "soak/SoakRun.h"
#include "tcp/TcpTestFixture.h"

#include <cstdio>

using namespace tcppeers;

namespace {

struct Refusal {
    const char* call = nullptr;
    DWORD error = 0;
};

// One more connected pair, or the call that refused it.
bool AddPair(DllApi& api, const ProtocolParameter* rec, KSHANDLE listener, std::vector<std::pair<KSHANDLE, KSHANDLE>>* pairs,
             Refusal* refusal) {
    KSHANDLE c = api.KsConnectTo(rec, TRUE, 1);
    if (c == 0) {
        *refusal = {"KsConnectTo", GetLastError()};
        return false;
    }
    EventRecorder& events = NewRecorder();
    api.KsRegisterConnectionEventsCallback(c, kAllEvents, RecordEvent, events.Context());
    testenv::WaitFor([&] { return events.Count(CONN_EVENT_CONNECTED) + events.Count(CONN_EVENT_FAILED) > 0; }, 20000);
    if (events.Count(CONN_EVENT_CONNECTED) == 0) {
        DWORD state = 0;
        api.KsGetConnectionState(c, &state);
        *refusal = {"connect (no CONN_EVENT_CONNECTED)", state};
        api.KsCloseConnection(c);
        return false;
    }
    KSHANDLE a = api.KsGetConnectionHandle(listener);
    if (a == 0) {
        *refusal = {"KsGetConnectionHandle", GetLastError()};
        api.KsCloseConnection(c);
        return false;
    }
    pairs->emplace_back(c, a);
    return true;
}

// A few bytes each way on every pair; the index of the first that failed, or -1.
long long CarryData(const std::vector<std::pair<KSHANDLE, KSHANDLE>>& pairs) {
    for (size_t i = 0; i < pairs.size(); ++i) {
        std::vector<char> up = Pattern(static_cast<uint32_t>(3 * i + 1), 512);
        std::vector<char> down = Pattern(static_cast<uint32_t>(3 * i + 2), 512);
        std::vector<char> gotUp, gotDown;
        if (WriteAll(pairs[i].first, up.data(), up.size()) || WriteAll(pairs[i].second, down.data(), down.size()) ||
            ReadExactly(pairs[i].second, up.size(), &gotUp) || ReadExactly(pairs[i].first, down.size(), &gotDown) ||
            gotUp != up || gotDown != down)
            return static_cast<long long>(i);
    }
    return -1;
}

}  // namespace

TEST_F(TcpTest, FourHundredPairsCarryDataAndTheLimitIsAClearError) {
    // The default run holds the target; the full soak goes on until the process gives out.
    // Under Wine's WoW64 a thread costs about 3 MiB (3080 KiB private an
    // endpoint measured, 2 MiB in a 32-bit prefix), so the process gives
    // out at about 296 pairs; the target stays below that as 400 stays below
    // the 447 of a 32-bit prefix.
    BOOL wow64 = FALSE;
    const size_t kTarget = IsWow64Process(GetCurrentProcess(), &wow64) && wow64 ? 250 : 400;
    const size_t limit = soak::Size<size_t>(kTarget, 5000);

    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    Record rec = LoopbackRecord(port);
    // As many threads as the run will have, so what Wine keeps of ended
    // threads is in the baseline.
    const size_t peakThreads = limit * 2 + 64;
    resources::WarmUpThreads(peakThreads);
    const resources::Use base = resources::Now();

    std::vector<std::pair<KSHANDLE, KSHANDLE>> pairs;
    Refusal refusal;
    DWORD start = GetTickCount();
    while (pairs.size() < limit && AddPair(api, rec.get(), listener, &pairs, &refusal)) {
    }
    const resources::Use held = resources::Now();
    const double endpoints = 2.0 * static_cast<double>(pairs.size());
    std::printf("%zu pairs (%zu endpoints) open in %lu ms\n", pairs.size(), 2 * pairs.size(),
                static_cast<unsigned long>(GetTickCount() - start));
    if (refusal.call) {
        std::printf("the next pair was refused by %s with %lu\n", refusal.call, static_cast<unsigned long>(refusal.error));
    }
    std::printf("baseline: %s\nheld:     %s\n", resources::Describe(base).c_str(), resources::Describe(held).c_str());
    if (!pairs.empty()) {
        std::printf("per endpoint: %.2f threads, %.2f handles, %.0f KiB private, %.0f KiB address space\n",
                    (held.threads - base.threads) / endpoints, (held.handles - base.handles) / endpoints,
                    (held.privateBytes - base.privateBytes) / endpoints / 1024.0,
                    (held.addressSpace - base.addressSpace) / endpoints / 1024.0);
    }

    EXPECT_GE(pairs.size(), kTarget);
    if (refusal.call) {
        EXPECT_NE(refusal.error, 0u) << refusal.call << " refused without a reason";
    }
    EXPECT_EQ(CarryData(pairs), -1) << "a held pair did not carry data";

    DWORD closeStart = GetTickCount();
    for (auto& p : pairs) {
        api.KsCloseConnection(p.first);
        EXPECT_EQ(GetLastError(), 0u);
        api.KsCloseConnection(p.second);
        EXPECT_EQ(GetLastError(), 0u);
    }
    resources::Use after;
    EXPECT_TRUE(resources::SettlesTo(base, resources::AfterRun(2 * pairs.size() + 64), resources::kSettleMs, &after))
        << "baseline " << resources::Describe(base) << "\nafter    " << resources::Describe(after);
    std::printf("closed in %lu ms; after: %s\n", static_cast<unsigned long>(GetTickCount() - closeStart),
                resources::Describe(after).c_str());

    // The library works as before. A connect refused after its TCP connection
    // was made may have left that connection waiting on the old listener.
    unsigned short freshPort = 0;
    KSHANDLE fresh = ListenOnFreePort(&freshPort);
    ASSERT_NE(fresh, 0u);
    Record freshRec = LoopbackRecord(freshPort);
    std::vector<std::pair<KSHANDLE, KSHANDLE>> again;
    EXPECT_TRUE(AddPair(api, freshRec.get(), fresh, &again, &refusal)) << refusal.call << " " << refusal.error;
    EXPECT_EQ(CarryData(again), -1);
}
