// Short-lived threads of one owner (late callback deliveries, connection
// destructions): started on demand, forgotten once they have ended, and the
// rest joined when the set goes.
#pragma once

#include "common/Locks.h"
#include "common/Thread.h"

#include <cstddef>
#include <vector>

class ThreadSet {
public:
    // Ended threads are looked for once pruneAt of them are held.
    explicit ThreadSet(size_t pruneAt) : m_pruneAt(pruneAt) {}
    ~ThreadSet() { JoinAll(); }
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    // 0, or StartThread's error (ERROR_NOT_ENOUGH_MEMORY when the set cannot
    // grow); on failure proc never runs and arg stays the caller's.
    DWORD Spawn(ThreadProc proc, void* arg);
    // Waits for every thread, including those spawned meanwhile. The set's
    // lock is not held while waiting, so ending threads may spawn.
    void JoinAll();
    size_t Count();

private:
    // m_cs held.
    void PruneEnded();

    CriticalSection m_cs;
    std::vector<OwnedThread> m_threads;
    const size_t m_pruneAt;
};
