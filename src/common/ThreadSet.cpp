#include "common/ThreadSet.h"

#include <new>
#include <utility>

DWORD ThreadSet::Spawn(ThreadProc proc, void* arg) {
    CsGuard lock(m_cs);
    if (m_threads.size() >= m_pruneAt) PruneEnded();
    try {
        // Room first: a started thread is never left without its holder.
        m_threads.reserve(m_threads.size() + 1);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    OwnedThread thread;
    DWORD result = StartThread(proc, arg, kThreadRunning, &thread);
    if (result == ERROR_SUCCESS) m_threads.push_back(std::move(thread));
    return result;
}

void ThreadSet::PruneEnded() {
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (it->TryJoin()) {
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
}

void ThreadSet::JoinAll() {
    for (;;) {
        std::vector<OwnedThread> threads;
        {
            CsGuard lock(m_cs);
            threads.swap(m_threads);
        }
        if (threads.empty()) return;
        for (OwnedThread& t : threads) t.Join();
    }
}

size_t ThreadSet::Count() {
    CsGuard lock(m_cs);
    return m_threads.size();
}
