// KsInit and KsCleanUp again and again with connections open and a read
// blocked on one of them: every cycle ends promptly, the blocked read
// returns its stop code, and the process ends where it started.
#include "helpers/ResourceUse.h"
#include "soak/SoakRun.h"
#include "tcp/TcpTestFixture.h"

#include <algorithm>
#include <cstdio>
#include <future>

using namespace tcppeers;

namespace {

// One cycle: a listener and two pairs carrying data, a read waiting without
// limit, then KsCleanUp with all of it open. Answers KsCleanUp's time.
DWORD Cycle(DllApi& api, int cycle, std::string* problem) {
    if (api.KsInit() != 0) {
        *problem = "KsInit failed";
        return 0;
    }
    DllPair first, second;
    if (!MakeDllPair(&first) || !MakeDllPair(&second)) {
        *problem = "no pairs";
        api.KsCleanUp();
        return 0;
    }
    for (DllPair* p : {&first, &second}) {
        std::vector<char> data = Pattern(static_cast<uint32_t>(cycle), 64), got;
        if (WriteAll(p->connector, data.data(), data.size()) || ReadExactly(p->accepted, data.size(), &got) ||
            got != data)
            *problem = "a pair carried no data";
    }
    std::promise<void> entering;
    auto read = std::async(std::launch::async, [&] {
        char buf[16];
        DWORD n = sizeof(buf);
        entering.set_value();
        BOOL ok = api.KsReadData(second.connector, buf, &n, INFINITE);
        return ok ? 0u : GetLastError();
    });
    entering.get_future().wait();
    DWORD start = GetTickCount();
    api.KsCleanUp();
    DWORD took = GetTickCount() - start;
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        *problem = "the blocked read outlived KsCleanUp";
        return took;
    }
    DWORD readError = read.get();
    // Closed under the read, or KsCleanUp came first and refused it.
    if (readError != ERROR_NOT_CONNECTED && readError != ERROR_DLL_INIT_FAILED)
        *problem = "the blocked read answered " + std::to_string(readError);
    return took;
}

}  // namespace

TEST(InitCycles, CyclesWithConnectionsOpenEndPromptlyAndLeaveNothing) {
    DllApi& api = DllApi::Get();
    const int cycles = soak::Size(200, 1000);
    std::string problem;
    Cycle(api, -1, &problem);  // first use of everything belongs in the baseline
    ASSERT_TRUE(problem.empty()) << problem;
    resources::WarmUpThreads(64);
    const resources::Use base = resources::Now();

    DWORD total = 0, slowest = 0;
    const DWORD start = GetTickCount();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        DWORD took = Cycle(api, cycle, &problem);
        ASSERT_TRUE(problem.empty()) << "cycle " << cycle << ": " << problem;
        total += took;
        slowest = std::max(slowest, took);
    }
    resources::Use after;
    bool settled = resources::SettlesTo(base, resources::AfterRun(64), resources::kSettleMs, &after);
    std::printf("%d KsInit/KsCleanUp cycles with 5 connections open in %lu ms; KsCleanUp %.1f ms on average, "
                "%lu ms at most\nbaseline: %s\nafter:    %s\n",
                cycles, static_cast<unsigned long>(GetTickCount() - start), total / static_cast<double>(cycles),
                static_cast<unsigned long>(slowest), resources::Describe(base).c_str(),
                resources::Describe(after).c_str());
    EXPECT_TRUE(settled) << "baseline " << resources::Describe(base) << "\nafter    " << resources::Describe(after);
    EXPECT_LT(slowest, 10000u) << "a KsCleanUp waited for a time-out";
}
