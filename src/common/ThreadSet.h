// Short-lived threads of one owner (late callback deliveries, connection
// destructions): started on demand, let go of as they end, and the rest
// joined when the set goes.
#pragma once

#include "common/Locks.h"
#include "common/Thread.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

class ThreadSet {
public:
    ThreadSet() = default;
    ~ThreadSet() { JoinAll(); }
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    // 0, or StartThread's error (ERROR_NOT_ENOUGH_MEMORY when the set cannot
    // grow); on failure proc never runs and arg stays the caller's.
    DWORD Spawn(ThreadProc proc, void* arg);
    // Waits for every thread, including those spawned meanwhile. The set's
    // lock is not held while waiting, so ending threads may spawn.
    void JoinAll();
    // Threads held: the running ones, and those that ended their job but may
    // still be on their way out (a few at most once the set is idle: one).
    size_t Count();
    // Whether the calling thread is one of the set's running jobs.
    bool RunsCurrentThread();

private:
    struct Job;
    static unsigned __stdcall RunJob(void* job);
    // The job of the thread that key names has returned.
    void JobEnded(uint64_t key);
    // m_cs held: lets go of the oldest ended threads that have exited.
    void ReleaseExited();

    CriticalSection m_cs;
    std::map<uint64_t, OwnedThread> m_threads;
    // Threads whose job has returned, oldest first; each may still be on its
    // way out. Those that have exited go when another thread ends or starts,
    // without waiting: one waiting for the other would make a burst of them
    // exit one after another.
    std::deque<OwnedThread> m_ended;
    uint64_t m_nextKey = 0;
};
