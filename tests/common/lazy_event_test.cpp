// Events made by their first wait: a set before that wait is not lost, a set
// after it wakes the waiter, and a released event stays gone.
#include "common/LazyEvent.h"

#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

struct StateCase {
    const char* name;
    bool manualReset;
    bool initiallySet;
    bool setBeforeTheWait;
    bool firstWaitPasses;
    bool secondWaitPasses;  // without a set between the two
};

const StateCase kStateCases[] = {
    {"auto-reset, made clear", false, false, false, false, false},
    {"auto-reset, made set", false, true, false, true, false},
    {"auto-reset, set before its first wait", false, false, true, true, false},
    {"manual-reset, made clear", true, false, false, false, false},
    {"manual-reset, set before its first wait", true, false, true, true, true},
};

}  // namespace

TEST(LazyEvent, TheFirstWaitSeesTheStateKeptUntilThen) {
    for (const StateCase& c : kStateCases) {
        SCOPED_TRACE(c.name);
        LazyEvent e(c.manualReset, c.initiallySet);
        if (c.setBeforeTheWait) e.Set();
        EXPECT_FALSE(e.Made()) << "a set alone makes no event";
        HANDLE h = e.Get();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(e.Get(), h) << "one event for every wait";
        EXPECT_EQ(Signalled(h), c.firstWaitPasses);
        EXPECT_EQ(Signalled(h), c.secondWaitPasses);
    }
}

TEST(LazyEvent, ASetAfterTheEventIsMadeWakesItsWaiter) {
    LazyEvent e(false, false);
    HANDLE h = e.Get();
    ASSERT_NE(h, nullptr);
    std::thread setter([&] { e.Set(); });
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    setter.join();
}

// A set and the first wait at the same moment: the set lands either in the
// kept state or on the made event, never in between. One setter thread for
// every round (thread starts would make the rounds slow and load the
// wineserver); its set comes 0-59 us after the round starts, across the time
// the event takes to be made.
TEST(LazyEvent, NoSetIsLostWhileTheEventIsBeingMade) {
    const int kRounds = 3000;
    LazyEvent* current = nullptr;
    std::atomic<int> started{0}, done{0};
    std::thread setter([&] {
        for (int i = 1; i <= kRounds; ++i) {
            while (started.load() < i) SwitchToThread();
            testenv::Spin(i % 60);
            current->Set();
            done.store(i);
        }
    });
    int lost = 0;
    int round = 1;
    for (; round <= kRounds && lost < 3; ++round) {  // each lost set costs the whole wait
        LazyEvent e(false, false);
        current = &e;
        started.store(round);
        HANDLE h = e.Get();
        ASSERT_NE(h, nullptr);
        if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) ++lost;
        while (done.load() < round) SwitchToThread();
    }
    // A setter still owed rounds gets them with nothing to wait for.
    LazyEvent spare(false, false);
    current = &spare;
    started.store(kRounds);
    setter.join();
    EXPECT_EQ(lost, 0) << "of " << round - 1;
}

TEST(LazyEvent, AReleasedEventIsGoneUntilRenewed) {
    LazyEvent e(false, true);
    ASSERT_NE(e.Get(), nullptr);
    e.Release();
    EXPECT_FALSE(e.Made());
    SetLastError(0);
    EXPECT_EQ(e.Get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    e.Set();  // harmless once released
    EXPECT_EQ(e.Get(), nullptr);

    e.Renew();
    EXPECT_FALSE(e.Made());
    HANDLE h = e.Get();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(Signalled(h)) << "renewed to the state it was made in";
}
