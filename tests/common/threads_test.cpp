// OwnedThread and ThreadSet: a suspended start waits for Resume, a join
// waits for the end (resuming first), a thread never joins itself, a failed
// start says why, and a set lets go of ended threads and joins the rest.
// The cache behind them: a reused thread starts clean, a blocked job holds
// only its thread, parked threads end when idle and at EndAll.
// Project headers first: they bring winsock2.h before windows.h.
#include "common/OwnedHandle.h"
#include "common/Thread.h"
#include "common/ThreadSet.h"

#include "helpers/ResourceUse.h"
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

// ---- the cache of parked threads behind StartThread ----
namespace {

// What one job saw of its thread, and what it leaves there for the next.
struct ThreadVisit {
    DWORD threadId = 0;
    DWORD lastErrorAtStart = 0xDEAD;
    int leftoverAtStart = -1;
    DWORD leaveLastError = 0;
    int leave = 0;
};

// A per-thread value that a job of a layer above leaves behind, and the reset
// that layer hands to the cache for it.
thread_local int t_leftover = 0;
void ClearLeftover() { t_leftover = 0; }

unsigned __stdcall Visit(void* arg) {
    ThreadVisit* v = static_cast<ThreadVisit*>(arg);
    v->lastErrorAtStart = GetLastError();
    v->leftoverAtStart = t_leftover;
    v->threadId = GetCurrentThreadId();
    t_leftover = v->leave;
    SetLastError(v->leaveLastError);
    return 0;
}

struct OwnHandle {
    OwnedHandle handle;
};

// Opens a handle to its own thread, to wait for the thread's end.
unsigned __stdcall OpenOwnThread(void* arg) {
    HANDLE h = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, SYNCHRONIZE, FALSE, 0);
    static_cast<OwnHandle*>(arg)->handle.reset(h);
    return 0;
}

long ThreadsNow() { return resources::CountThreads(); }

}  // namespace

// A second job on the same thread finds neither the last error nor the
// per-thread leftovers of the first; the first job finds a last error of 0.
TEST(ThreadCache, AJobOnAReusedThreadStartsWithCleanPerThreadState) {
    ASSERT_TRUE(threadcache::AddJobReset(&ClearLeftover));
    threadcache::EndAll();  // nothing parked: the first job gets a new thread
    SetLastError(0xC0DE);
    ThreadVisit first{0, 0xDEAD, -1, 1234, 77};
    OwnedThread t;
    ASSERT_EQ(StartThread(Visit, &first, kThreadCached, &t), 0u);
    ASSERT_EQ(t.Join(), 0u);
    EXPECT_EQ(first.lastErrorAtStart, 0u) << "a new thread's job starts with last error 0";
    ASSERT_EQ(threadcache::ParkedCount(), 1u) << "the thread parks once its job has returned";

    ThreadVisit second;
    ASSERT_EQ(StartThread(Visit, &second, kThreadSuspended | kThreadCached, &t), 0u);
    EXPECT_EQ(threadcache::ParkedCount(), 0u) << "a suspended job holds its parked thread";
    ASSERT_EQ(t.Join(), 0u);
    ASSERT_EQ(second.threadId, first.threadId) << "the parked thread took the next job";
    EXPECT_EQ(second.lastErrorAtStart, 0u) << "the last job's last error is still there";
    EXPECT_EQ(second.leftoverAtStart, 0) << "the reset handed to the cache did not run";

    // A small-stack job never takes a thread that reserved the larger stack.
    ThreadVisit small;
    ASSERT_EQ(StartThread(Visit, &small, kThreadSmallStack | kThreadCached, &t), 0u);
    ASSERT_EQ(t.Join(), 0u);
    EXPECT_NE(small.threadId, first.threadId);
    EXPECT_EQ(threadcache::ParkedCount(), 2u);

    // Without the flag a job has a new thread that ends with it.
    ThreadVisit uncached;
    ASSERT_EQ(StartThread(Visit, &uncached, kThreadRunning, &t), 0u);
    ASSERT_EQ(t.Join(), 0u);
    EXPECT_NE(uncached.threadId, first.threadId);
    EXPECT_NE(uncached.threadId, small.threadId);
    EXPECT_EQ(threadcache::ParkedCount(), 2u) << "a thread started without the flag parked";
    threadcache::EndAll();
}

static void NoReset1() {}
static void NoReset2() {}
static void NoReset3() {}
static void NoReset4() {}

// The cache keeps four resets (this process adds no other than ClearLeftover):
// a fifth is refused, and one already there is taken again without a place.
TEST(ThreadCache, TheJobResetListHoldsFourAndNoneTwice) {
    ASSERT_TRUE(threadcache::AddJobReset(&ClearLeftover));
    ASSERT_TRUE(threadcache::AddJobReset(&ClearLeftover)) << "the same reset again";
    EXPECT_TRUE(threadcache::AddJobReset(&NoReset1));
    EXPECT_TRUE(threadcache::AddJobReset(&NoReset2));
    EXPECT_TRUE(threadcache::AddJobReset(&NoReset3)) << "the fourth place";
    EXPECT_FALSE(threadcache::AddJobReset(&NoReset4)) << "a fifth reset";
    EXPECT_TRUE(threadcache::AddJobReset(&NoReset2)) << "one already there";
}

// A job that blocks keeps its thread; every other job gets one of its own,
// however many threads are parked or busy.
TEST(ThreadCache, ABlockedJobHoldsOnlyItsOwnThread) {
    Job blocked;
    OwnedThread holder;
    ASSERT_EQ(StartThread(GatedJob, &blocked, kThreadCached, &holder), 0u);
    ASSERT_EQ(WaitForSingleObject(blocked.started.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    for (int round = 0; round < 20; ++round) {
        ThreadVisit v;
        OwnedThread t;
        ASSERT_EQ(StartThread(Visit, &v, kThreadCached, &t), 0u);
        ASSERT_EQ(t.Join(), 0u);
        EXPECT_NE(v.threadId, 0u);
        EXPECT_FALSE(holder.IsCurrentThread());
    }
    EXPECT_EQ(blocked.finished, 0);
    SetEvent(blocked.gate.get());
    EXPECT_EQ(holder.Join(), 0u);
    EXPECT_EQ(blocked.finished, 1);
}

// A burst of more jobs than the cache keeps leaves exactly its limit parked;
// EndAll returns once every thread of the cache is gone: the process has
// exactly the threads it had before the jobs.
TEST(ThreadCache, EndAllLeavesNoThreadOfTheCacheRunning) {
    threadcache::EndAll();
    const long base = ThreadsNow();
    ASSERT_GT(base, 0);
    const int kJobs = static_cast<int>(threadcache::kMaxParked) + 4;
    Job burst;
    {
        ThreadSet set;
        for (int i = 0; i < kJobs; ++i) ASSERT_EQ(set.Spawn(GatedJob, &burst), 0u);
        EXPECT_EQ(ThreadsNow(), base + kJobs);
        SetEvent(burst.gate.get());
    }
    EXPECT_EQ(burst.finished, kJobs);
    EXPECT_EQ(threadcache::ParkedCount(), threadcache::kMaxParked) << "the threads past the limit end";
    threadcache::EndAll();
    EXPECT_EQ(threadcache::ParkedCount(), 0u);
    EXPECT_EQ(ThreadsNow(), base) << "threads of the cache outlived EndAll";
}

// A parked thread that gets no job within its idle time ends by itself.
TEST(ThreadCache, AParkedThreadEndsAfterItsIdleTime) {
    threadcache::EndAll();
    threadcache::SetIdleTime(50);
    OwnHandle own;
    OwnedThread t;
    ASSERT_EQ(StartThread(OpenOwnThread, &own, kThreadCached, &t), 0u);
    ASSERT_EQ(t.Join(), 0u);
    ASSERT_TRUE(own.handle.valid());
    const DWORD ended = WaitForSingleObject(own.handle.get(), 20000);
    threadcache::SetIdleTime(threadcache::kIdleMs);
    EXPECT_EQ(ended, static_cast<DWORD>(WAIT_OBJECT_0)) << "the parked thread is still there";
    EXPECT_EQ(threadcache::ParkedCount(), 0u);
    threadcache::EndAll();
}
