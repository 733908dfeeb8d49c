// The lock guards the pipe's receive queue takes, over the standard
// library's recursive mutex, so the native fuzz build compiles the queue's
// own source without windows.h. Same interface as the library's guards.
#pragma once

#include <mutex>

class CriticalSection {
public:
    std::recursive_mutex& get() { return m_mutex; }

private:
    std::recursive_mutex m_mutex;
};

class CsGuard {
public:
    explicit CsGuard(CriticalSection& cs) : m_mutex(cs.get()) { m_mutex.lock(); }
    ~CsGuard() { Unlock(); }
    CsGuard(const CsGuard&) = delete;
    CsGuard& operator=(const CsGuard&) = delete;

    void Unlock() {
        if (!m_locked) return;
        m_locked = false;
        m_mutex.unlock();
    }
    void Lock() {
        if (m_locked) return;
        m_mutex.lock();
        m_locked = true;
    }

private:
    std::recursive_mutex& m_mutex;
    bool m_locked = true;
};
