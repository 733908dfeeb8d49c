// Many connections at once, each end with a writer and a reader thread of
// its own, chunks and reads of random sizes, every byte checked where it
// arrives: plain TCP and TLS.
#include "helpers/ResourceUse.h"
#include "helpers/StreamCheck.h"
#include "helpers/TestEnv.h"
#include "helpers/TlsCerts.h"
#include "helpers/TlsDll.h"
#include "soak/SoakRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using streamcheck::Direction;

struct Pair {
    Pair(uint32_t seed, uint64_t bytes) : up(seed, bytes), down(seed ^ 0x5A5A5A5Au, bytes) {}
    KSHANDLE connector = 0, accepted = 0;
    Direction up;    // connector to accepted
    Direction down;  // accepted to connector
};

// What the heap may keep of a TLS connection end once it is closed: its
// record buffers and handshake state, freed, leave the heap grown. The TLS
// run (32 pairs) kept 2 to 20.5 MiB over 14 runs here, alone and five to
// eight at once on a busy machine, against 25 MiB for its threads; four
// rounds in one process kept no more than one (heap kept, not a leak).
const int64_t kTlsEndKeeps = 256 << 10;

struct RunSize {
    size_t pairs;
    uint64_t bytesEachWay;
    DWORD deadlineMs;
};

class Integrity : public ::testing::Test {
protected:
    DllApi& api = DllApi::Get();
    void SetUp() override { ASSERT_EQ(api.KsInit(), 0u); }
    void TearDown() override { api.KsCleanUp(); }

    // Opens the pairs (with TLS on both ends when asked), moves every byte,
    // checks it, closes, and checks that nothing is left behind.
    void Transfer(const RunSize& run, bool tls) {
        // Four threads of the test per pair, and some to spare (the library's
        // connections have none; their closes run on the completion port).
        const size_t peakThreads = run.pairs * 8 + 16;
        resources::WarmUpThreads(peakThreads);
        const resources::Use base = resources::Now();
        TlsDllListener listener;
        ASSERT_TRUE(listener.Listen());
        std::vector<std::unique_ptr<Pair>> pairs;
        SslParameters server = tlscerts::Server();
        SslParameters client = tlscerts::Client("ca.pem", true);
        for (size_t i = 0; i < run.pairs; ++i) {
            pairs.push_back(std::make_unique<Pair>(static_cast<uint32_t>(0x1000 + 7919 * i), run.bytesEachWay));
            Pair& p = *pairs.back();
            ASSERT_TRUE(listener.ConnectPair(&p.connector, &p.accepted)) << "pair " << i;
            if (tls) {
                TlsEnableResult r = EnableBoth(p.connector, &client, p.accepted, &server);
                ASSERT_TRUE(r.first && r.second) << "TLS on pair " << i;
            }
        }

        DWORD start = GetTickCount();
        std::vector<std::thread> threads;
        for (auto& p : pairs) {
            threads.emplace_back(streamcheck::Write, p->connector, &p->up, start, run.deadlineMs, 64 * 1024);
            threads.emplace_back(streamcheck::Read, p->accepted, &p->up, start, run.deadlineMs, 64 * 1024);
            threads.emplace_back(streamcheck::Write, p->accepted, &p->down, start, run.deadlineMs, 64 * 1024);
            threads.emplace_back(streamcheck::Read, p->connector, &p->down, start, run.deadlineMs, 64 * 1024);
        }
        for (auto& t : threads) t.join();
        DWORD took = GetTickCount() - start;
        // The test's threads are gone: what is over the baseline now is the
        // library's (any worker the port added meanwhile).
        const resources::Use moved = resources::Now();
        std::printf("after the transfer: %ld threads, %lld KiB private over the baseline\n", moved.threads - base.threads,
                    static_cast<long long>((moved.privateBytes - base.privateBytes) >> 10));

        uint64_t checked = 0;
        for (size_t i = 0; i < pairs.size(); ++i) {
            const Pair& p = *pairs[i];
            checked += p.up.read + p.down.read;
            EXPECT_TRUE(p.up.Complete()) << "pair " << i << " " << p.up.Describe("up");
            EXPECT_TRUE(p.down.Complete()) << "pair " << i << " " << p.down.Describe("down");
        }
        std::printf("%s: %zu connections, %zu threads moving data, %llu bytes checked in %lu ms (%.1f MiB/s)\n",
                    tls ? "TLS" : "plain", pairs.size(), threads.size(), static_cast<unsigned long long>(checked),
                    static_cast<unsigned long>(took), checked / 1048576.0 * 1000.0 / (took ? took : 1));

        for (auto& p : pairs) {
            api.KsCloseConnection(p->connector);
            EXPECT_EQ(GetLastError(), 0u);
            api.KsCloseConnection(p->accepted);
            EXPECT_EQ(GetLastError(), 0u);
        }
        api.KsCloseConnection(listener.Handle());
        resources::Bounds bounds = resources::AfterRun(peakThreads);
        if (tls) bounds.privateBytes += static_cast<int64_t>(run.pairs) * 2 * kTlsEndKeeps;
        resources::Use after;
        const bool settled = resources::SettlesTo(base, bounds, resources::kSettleMs, &after);
        std::printf("baseline %s\nafter    %s\n", resources::Describe(base).c_str(), resources::Describe(after).c_str());
        EXPECT_TRUE(settled) << "baseline " << resources::Describe(base) << "\nafter    " << resources::Describe(after);
    }
};

}  // namespace

TEST_F(Integrity, PlainConnectionsEachWithTheirOwnReadersAndWriters) {
    Transfer({soak::Size<size_t>(64, 200), soak::Size<uint64_t>(4ull << 20, 32ull << 20),
              soak::Size<DWORD>(240000, 1200000)},
             false);
}

TEST_F(Integrity, TlsConnectionsEachWithTheirOwnReadersAndWriters) {
    ASSERT_TRUE(tlscerts::Available()) << "certificate set missing: the tls_certs fixture makes it";
    Transfer({soak::Size<size_t>(32, 100), soak::Size<uint64_t>(2ull << 20, 16ull << 20),
              soak::Size<DWORD>(240000, 1200000)},
             true);
}
