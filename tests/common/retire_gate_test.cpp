// The retire gate: Retire returns only once every reference but the owner's
// was released, however the releases fall around it, and the owner may then
// delete the gate at once.
#include "common/RetireGate.h"

#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct CountCase {
    const char* name;
    int taken;     // references taken before the retire
    int released;  // of them, released before it
};

const CountCase kCountCases[] = {
    {"the owner's only", 0, 0},
    {"every other released first", 3, 3},
};

}  // namespace

TEST(RetireGate, CountsTheOwnersReferenceAndTheCallersUntilRetired) {
    for (const CountCase& c : kCountCases) {
        SCOPED_TRACE(c.name);
        RetireGate gate;
        EXPECT_EQ(gate.Refs(), 1) << "the owner's";
        for (int i = 0; i < c.taken; ++i) gate.AddRef();
        EXPECT_EQ(gate.Refs(), 1 + c.taken);
        for (int i = 0; i < c.released; ++i) gate.ReleaseRef();
        gate.Retire();
        EXPECT_EQ(gate.Refs(), 0);
        gate.Retire();  // the owner's destructor after its stop path
        EXPECT_EQ(gate.Refs(), 0);
    }
}

// Holders release while the owner retires, spread from before the retire to
// well into its wait; some hand a reference of their own on and back first.
// One thread per holder for every round (thread starts would make the rounds
// slow and load the wineserver). The owner deletes the gate as soon as
// Retire returns, as the real owners do.
TEST(RetireGate, RetireReturnsOnlyAfterTheLastReleaseAndTheGateCanGoAtOnce) {
    const int kHolders = 8;
    const int kRounds = 400;
    std::atomic<RetireGate*> current{nullptr};
    std::atomic<int> started{0};
    std::atomic<int> released{0};
    std::vector<std::thread> holders;
    for (int id = 0; id < kHolders; ++id) {
        holders.emplace_back([&, id] {
            for (int round = 1; round <= kRounds; ++round) {
                while (started.load() < round) SwitchToThread();
                RetireGate* gate = current.load();
                testenv::Spin((id * 13 + round * 7) % 90);
                if (id % 2) {
                    gate->AddRef();
                    testenv::Spin(round % 5);
                    gate->ReleaseRef();
                }
                released.fetch_add(1);
                gate->ReleaseRef();
            }
        });
    }
    int early = 0;
    int lastSeen = 0;
    for (int round = 1; round <= kRounds; ++round) {
        RetireGate* gate = new RetireGate;
        for (int i = 0; i < kHolders; ++i) gate->AddRef();  // as a registry hands them out
        current.store(gate);
        started.store(round);
        testenv::Spin(round % 40);
        gate->Retire();
        // The owner's close: every holder of this round has released by now.
        const int seen = released.load();
        if (seen != round * kHolders) {
            ++early;
            lastSeen = seen - (round - 1) * kHolders;
        }
        EXPECT_EQ(gate->Refs(), 0);
        gate->Retire();
        delete gate;
        // The next round's references are taken only after every holder is done with this one.
        while (released.load() < round * kHolders) SwitchToThread();
    }
    for (std::thread& t : holders) t.join();
    EXPECT_EQ(early, 0) << "rounds whose Retire returned before the last release (last: " << lastSeen << " of "
                        << kHolders << " released)";
}
