#include "common/ThreadSet.h"

#include <new>
#include <utility>
#include <vector>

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
    ReleaseExited();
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
    DWORD result = StartThread(RunJob, job, kThreadCached, &slot->second);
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

void ThreadSet::ReleaseExited() {
    while (!m_ended.empty() && m_ended.front().TryJoin()) m_ended.pop_front();
}

void ThreadSet::JobEnded(uint64_t key) {
    std::vector<OwnedThread> exiting;
    {
        CsGuard lock(m_cs);
        auto it = m_threads.find(key);
        if (it == m_threads.end()) return;  // JoinAll holds it and waits for it
        ReleaseExited();
        m_ended.push_back(std::move(it->second));
        m_threads.erase(it);
        // No job runs any more, so no thread is coming to let go of the rest:
        // the last one waits for them, which only have their exit left.
        if (m_threads.empty()) {
            while (m_ended.size() > 1) {
                exiting.push_back(std::move(m_ended.front()));
                m_ended.pop_front();
            }
        }
    }
    for (OwnedThread& t : exiting) t.Join();
}

void ThreadSet::JoinAll() {
    for (;;) {
        std::map<uint64_t, OwnedThread> threads;
        std::deque<OwnedThread> ended;
        {
            CsGuard lock(m_cs);
            threads.swap(m_threads);
            ended.swap(m_ended);
        }
        if (threads.empty() && ended.empty()) return;
        for (auto& entry : threads) entry.second.Join();
        for (OwnedThread& t : ended) t.Join();
    }
}

size_t ThreadSet::Count() {
    CsGuard lock(m_cs);
    return m_threads.size() + m_ended.size();
}

bool ThreadSet::RunsCurrentThread() {
    CsGuard lock(m_cs);
    for (auto& entry : m_threads) {
        if (entry.second.IsCurrentThread()) return true;
    }
    return false;
}
