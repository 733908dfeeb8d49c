#include "common/ThreadSet.h"

#include <new>
#include <utility>

struct ThreadSet::Job {
    ThreadSet* set;
    ThreadProc proc;
    void* arg;
    uint64_t key;
};

DWORD ThreadSet::Spawn(ThreadProc proc, void* arg) {
    Job* job = new (std::nothrow) Job{this, proc, arg, 0};
    if (job == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    CsGuard lock(m_cs);
    job->key = ++m_nextKey;
    std::map<uint64_t, OwnedThread>::iterator slot;
    try {
        // Room first: a started thread is never left without its holder.
        slot = m_threads.emplace(job->key, OwnedThread()).first;
    } catch (const std::bad_alloc&) {
        delete job;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The job reports its end under this lock, so only once it is held.
    DWORD result = StartThread(RunJob, job, kThreadRunning, &slot->second);
    if (result != ERROR_SUCCESS) {
        m_threads.erase(slot);
        delete job;
    }
    return result;
}

unsigned __stdcall ThreadSet::RunJob(void* arg) {
    Job job = *static_cast<Job*>(arg);
    delete static_cast<Job*>(arg);
    unsigned result = job.proc(job.arg);
    job.set->JobEnded(job.key);
    return result;
}

void ThreadSet::JobEnded(uint64_t key) {
    OwnedThread previous;
    {
        CsGuard lock(m_cs);
        auto it = m_threads.find(key);
        if (it == m_threads.end()) return;  // JoinAll holds it and waits for it
        previous = std::move(m_lastEnded);
        m_lastEnded = std::move(it->second);
        m_threads.erase(it);
    }
    // It returned from its job before this one did; at most its exit is left.
    previous.Join();
}

void ThreadSet::JoinAll() {
    for (;;) {
        std::map<uint64_t, OwnedThread> threads;
        OwnedThread last;
        {
            CsGuard lock(m_cs);
            threads.swap(m_threads);
            last = std::move(m_lastEnded);
        }
        if (threads.empty() && !last.valid()) return;
        for (auto& entry : threads) entry.second.Join();
        last.Join();
    }
}

size_t ThreadSet::Count() {
    CsGuard lock(m_cs);
    return m_threads.size() + (m_lastEnded.valid() ? 1 : 0);
}

bool ThreadSet::RunsCurrentThread() {
    CsGuard lock(m_cs);
    for (auto& entry : m_threads) {
        if (entry.second.IsCurrentThread()) return true;
    }
    return false;
}
