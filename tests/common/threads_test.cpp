// OwnedThread and ThreadSet: a suspended start waits for Resume, a join
// waits for the end (resuming first), a thread never joins itself, a failed
// start says why, and a set lets go of ended threads and joins the rest.
// Project headers first: they bring winsock2.h before windows.h.
#include "common/OwnedHandle.h"
#include "common/Thread.h"
#include "common/ThreadSet.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

struct Job {
    OwnedHandle gate{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OwnedHandle started{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<int> finished{0};
    DWORD slowMs = 0;
};

// Tells it started, waits for the gate, lingers, counts itself finished.
unsigned __stdcall GatedJob(void* arg) {
    Job* job = static_cast<Job*>(arg);
    SetEvent(job->started.get());
    WaitForSingleObject(job->gate.get(), INFINITE);
    if (job->slowMs) Sleep(job->slowMs);
    ++job->finished;
    return 0;
}

struct SelfJoin {
    OwnedThread* self;
    DWORD joinResult = 0;
};

unsigned __stdcall JoinsItself(void* arg) {
    SelfJoin* s = static_cast<SelfJoin*>(arg);
    s->joinResult = s->self->Join();
    return 0;
}

struct SelfDelete {
    OwnedThread* self;
    OwnedHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

unsigned __stdcall DeletesItsOwnHolder(void* arg) {
    SelfDelete* s = static_cast<SelfDelete*>(arg);
    delete s->self;  // the holder's destructor runs on the thread it holds
    SetEvent(s->done.get());
    return 0;
}

unsigned __stdcall Quick(void*) { return 0; }

}  // namespace

TEST(OwnedThread, SuspendedStartRunsOnlyAfterResume) {
    Job job;
    SetEvent(job.gate.get());
    OwnedThread t;
    ASSERT_EQ(StartThread(GatedJob, &job, kThreadSuspended, &t), 0u);
    EXPECT_EQ(WaitForSingleObject(job.started.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(t.Resume(), 0u);
    EXPECT_EQ(WaitForSingleObject(job.started.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(t.Join(), 0u);
    EXPECT_EQ(job.finished, 1);
}

TEST(OwnedThread, JoinWaitsForTheEndAndLetsGo) {
    Job job;
    job.slowMs = 100;
    OwnedThread t;
    ASSERT_EQ(StartThread(GatedJob, &job, kThreadRunning, &t), 0u);
    ASSERT_EQ(WaitForSingleObject(job.started.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    SetEvent(job.gate.get());
    SetLastError(0xC0DE);
    EXPECT_EQ(t.Join(), 0u);
    EXPECT_EQ(GetLastError(), 0xC0DEu) << "joining keeps the caller's last error";
    EXPECT_EQ(job.finished, 1) << "Join returned before the job ended";
    EXPECT_FALSE(t.valid());
}

TEST(OwnedThread, JoinAndTheDestructorResumeASuspendedThread) {
    Job job;
    SetEvent(job.gate.get());
    {
        OwnedThread t;
        ASSERT_EQ(StartThread(GatedJob, &job, kThreadSuspended, &t), 0u);
    }
    EXPECT_EQ(job.finished, 1) << "the destructor resumed and joined it";
    OwnedThread t;
    ASSERT_EQ(StartThread(GatedJob, &job, kThreadSuspended, &t), 0u);
    EXPECT_EQ(t.Join(), 0u);
    EXPECT_EQ(job.finished, 2);
}

TEST(OwnedThread, AThreadRefusesToJoinItself) {
    OwnedThread t;
    SelfJoin s{&t};
    ASSERT_EQ(StartThread(JoinsItself, &s, kThreadSuspended, &t), 0u);
    t.Resume();
    EXPECT_EQ(t.Join(), 0u);
    EXPECT_EQ(s.joinResult, static_cast<DWORD>(ERROR_POSSIBLE_DEADLOCK));
}

TEST(OwnedThread, AHolderDestroyedOnItsOwnThreadLetsGoWithoutWaiting) {
    SelfDelete s{new OwnedThread};
    ASSERT_EQ(StartThread(DeletesItsOwnHolder, &s, kThreadSuspended, s.self), 0u);
    s.self->Resume();
    EXPECT_EQ(WaitForSingleObject(s.done.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(OwnedThread, AFailedStartAnswersARealCodeAndASuccessKeepsTheLastError) {
    OwnedThread t;
    SetLastError(ERROR_SUCCESS);
    DWORD code = StartThread(nullptr, nullptr, kThreadRunning, &t);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetLastError(), code);
    EXPECT_FALSE(t.valid());

    SetLastError(0xC0DE);
    EXPECT_EQ(StartThread(Quick, nullptr, kThreadSmallStack, &t), 0u);
    EXPECT_EQ(GetLastError(), 0xC0DEu);
    EXPECT_TRUE(t.valid());
}

// Blocked threads are kept, ended ones go, and the destructor waits for the rest.
TEST(ThreadSet, ForgetsEndedThreadsKeepsRunningOnesAndJoinsThemAtTheEnd) {
    const size_t kBlocked = 4;
    Job blocked;
    blocked.slowMs = 50;
    {
        ThreadSet set;
        for (size_t i = 0; i < kBlocked; ++i) ASSERT_EQ(set.Spawn(GatedJob, &blocked), 0u);
        for (size_t i = 0; i < 2 * kBlocked; ++i) ASSERT_EQ(set.Spawn(Quick, nullptr), 0u);
        // Short jobs come and go; those still on their way out are let go of
        // as others start, so the count settles just above the blocked ones.
        bool settled = testenv::WaitFor(
            [&] {
                EXPECT_EQ(set.Spawn(Quick, nullptr), 0u);
                return set.Count() <= kBlocked + 1;
            },
            10000);
        EXPECT_TRUE(settled) << set.Count() << " threads held";
        EXPECT_GE(set.Count(), kBlocked) << "a running thread was forgotten";
        SetEvent(blocked.gate.get());
    }
    EXPECT_EQ(blocked.finished, static_cast<int>(kBlocked)) << "the set went before its threads ended";
}

// A burst of jobs that all end together: each lets go of its thread as it
// ends, without waiting for a later Spawn to look for it.
TEST(ThreadSet, ThreadsOfABurstAreLetGoOfAsTheyEnd) {
    const int kBurst = 200;
    Job burst;
    ThreadSet set;
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(set.Spawn(GatedJob, &burst), 0u);
    EXPECT_EQ(set.Count(), static_cast<size_t>(kBurst)) << "running threads are held";
    SetEvent(burst.gate.get());
    ASSERT_TRUE(testenv::WaitFor([&] { return burst.finished.load() == kBurst; }, 30000));
    // The last one to end may still be on its way out.
    EXPECT_TRUE(testenv::WaitFor([&] { return set.Count() <= 1; }, 10000)) << set.Count() << " ended threads held";
}
