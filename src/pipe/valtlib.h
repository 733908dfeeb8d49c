// valtlib: the error object the pipe classes throw, and the scoped lockers
// over mutexes and critical sections their owners lend them (they never
// close what they lock). Holders and guards for the rest of the library are
// in common/.
#pragma once

#include "common/OwnedHandle.h"
#include "common/compat.h"

#include <atomic>
#include <string>

namespace valtlib {

// Error object thrown by pointer inside the pipe classes; the catcher deletes it.
class CValtException {
public:
    CValtException(DWORD code, const wchar_t* module, unsigned line, const wchar_t* text = L"")
        : m_code(code), m_line(line), m_module(module ? module : L""), m_text(text ? text : L"") {}
    // Takes the code from GetLastError() at the throw site.
    CValtException(const wchar_t* module, unsigned line, const wchar_t* text = L"")
        : CValtException(GetLastError(), module, line, text) {}
    virtual ~CValtException() = default;

    DWORD m_code;
    unsigned m_line;
    std::wstring m_module;
    std::wstring m_text;
};

// Wait object borrowed from its owner: never closes the handle.
class CSyncObj {
public:
    explicit CSyncObj(HANDLE h) : m_handle(h) {}
    CSyncObj(const CSyncObj&) = delete;
    CSyncObj& operator=(const CSyncObj&) = delete;
    virtual ~CSyncObj() = default;
    virtual BOOL Unlock() = 0;

    // An abandoned mutex counts as acquired.
    BOOL Lock(DWORD timeoutMs) {
        DWORD r = WaitForSingleObject(m_handle, timeoutMs);
        return (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ? TRUE : FALSE;
    }

protected:
    HANDLE m_handle;
};

class CMutexObj : public CSyncObj {
public:
    explicit CMutexObj(HANDLE h) : CSyncObj(h) {}
    BOOL Unlock() override { return ReleaseMutex(m_handle); }
};

// Scoped locker over a Win32 mutex (kind 1) or a critical section (kind 3).
// Construction never locks; the destructor releases what Lock() took.
class __auto_locker {
public:
    enum Kind : LONG { kMutex = 1, kCriticalSection = 3 };

    explicit __auto_locker(CRITICAL_SECTION* cs) : m_kind(kCriticalSection), m_target(cs) {}
    explicit __auto_locker(const OwnedHandle& mutex) : m_kind(kMutex), m_target(mutex.get()) {}
    explicit __auto_locker(HANDLE mutex) : m_kind(kMutex), m_target(mutex) {}
    __auto_locker(const __auto_locker&) = delete;
    __auto_locker& operator=(const __auto_locker&) = delete;
    virtual ~__auto_locker() { Unlock(); }

    LONG Lock() {
        if (m_locked != 0) return 1;
        LONG ok = 1;
        if (m_kind == kMutex) {
            DWORD r = WaitForSingleObject(static_cast<HANDLE>(m_target), INFINITE);
            ok = (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ? 1 : 0;
        } else {
            EnterCriticalSection(static_cast<CRITICAL_SECTION*>(m_target));
        }
        m_locked = ok;
        return ok;
    }

    // Returns the previous locked flag.
    LONG Unlock() {
        const LONG was = m_locked;
        if (was == 0) return 0;
        if (m_kind == kMutex) {
            BOOL released = ReleaseMutex(static_cast<HANDLE>(m_target));
            m_locked = released ? 0 : 1;
        } else {
            LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(m_target));
            m_locked = 0;
        }
        return was;
    }

    bool IsLocked() const { return m_locked != 0; }

private:
    std::atomic<LONG> m_locked{0};
    LONG m_kind;
    void* m_target;
};

}  // namespace valtlib
