// Critical sections, mutexes and slim reader/writer locks with the scope
// guards every subsystem takes them through. A guard takes its lock when it
// is made and leaves it when it goes, unless Unlock() already left it.
#pragma once

#include "common/OwnedHandle.h"

// A Win32 critical section owned by an object (recursive, like the Windows kind).
class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&m_cs); }
    ~CriticalSection() { DeleteCriticalSection(&m_cs); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    CRITICAL_SECTION* get() { return &m_cs; }

private:
    CRITICAL_SECTION m_cs;
};

class CsGuard {
public:
    explicit CsGuard(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
    explicit CsGuard(CriticalSection& cs) : CsGuard(cs.get()) {}
    ~CsGuard() { Unlock(); }
    CsGuard(const CsGuard&) = delete;
    CsGuard& operator=(const CsGuard&) = delete;

    // Leaves early (before a blocking call or a callback).
    void Unlock() {
        if (!m_locked) return;
        m_locked = false;
        LeaveCriticalSection(m_cs);
    }
    // Enters again after Unlock (a wait that let go of the lock meanwhile).
    void Lock() {
        if (m_locked) return;
        EnterCriticalSection(m_cs);
        m_locked = true;
    }

private:
    CRITICAL_SECTION* m_cs;
    bool m_locked = true;
};

// Takes a Win32 mutex without limit. An abandoned mutex counts as acquired;
// a failed wait (a closed handle) leaves the guard unlocked and Unlock() idle.
class MutexGuard {
public:
    explicit MutexGuard(HANDLE mutex) : m_mutex(mutex) {
        DWORD r = WaitForSingleObject(m_mutex, INFINITE);
        m_locked = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    }
    explicit MutexGuard(const OwnedHandle& mutex) : MutexGuard(mutex.get()) {}
    ~MutexGuard() { Unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

    bool Locked() const { return m_locked; }
    // A release that fails leaves the guard locked, so the destructor tries once more.
    void Unlock() {
        if (m_locked && ReleaseMutex(m_mutex)) m_locked = false;
    }

private:
    HANDLE m_mutex;
    bool m_locked;
};

// Takes a slim reader/writer lock one way for its scope.
template <auto Acquire, auto Release>
class SrwGuard {
public:
    explicit SrwGuard(SRWLOCK* lock) : m_lock(lock) { Acquire(m_lock); }
    ~SrwGuard() { Release(m_lock); }
    SrwGuard(const SrwGuard&) = delete;
    SrwGuard& operator=(const SrwGuard&) = delete;

private:
    SRWLOCK* m_lock;
};

using SrwSharedGuard = SrwGuard<AcquireSRWLockShared, ReleaseSRWLockShared>;
using SrwExclusiveGuard = SrwGuard<AcquireSRWLockExclusive, ReleaseSRWLockExclusive>;
