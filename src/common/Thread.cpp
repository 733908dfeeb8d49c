#include "common/Thread.h"

#include <process.h>

#include <cerrno>
#include <utility>

DWORD StartThread(ThreadProc proc, void* arg, DWORD flags, OwnedThread* out) {
    out->Join();
    const DWORD callerError = GetLastError();
    const unsigned stack = (flags & kThreadSmallStack) ? kSmallThreadStackReservation : kThreadStackReservation;
    // Without the flag the size would be what is committed at once, and the
    // reservation the executable's default.
    const unsigned create = STACK_SIZE_PARAM_IS_A_RESERVATION | ((flags & kThreadSuspended) ? CREATE_SUSPENDED : 0);
    unsigned id = 0;
    SetLastError(ERROR_SUCCESS);
    uintptr_t h = _beginthreadex(nullptr, stack, proc, arg, create, &id);
    if (h == 0) {
        // The run time refuses some starts before it reaches CreateThread
        // and then records only errno.
        DWORD code = GetLastError();
        if (code == ERROR_SUCCESS) code = errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY;
        SetLastError(code);
        return code;
    }
    out->m_handle.reset(reinterpret_cast<HANDLE>(h));
    out->m_id = id;
    out->m_suspended = (flags & kThreadSuspended) != 0;
    SetLastError(callerError);
    return ERROR_SUCCESS;
}

OwnedThread::~OwnedThread() {
    if (Join() == ERROR_POSSIBLE_DEADLOCK) m_handle.reset();
}

OwnedThread::OwnedThread(OwnedThread&& other) noexcept
    : m_handle(std::move(other.m_handle)), m_id(other.m_id), m_suspended(other.m_suspended) {
    other.m_id = 0;
    other.m_suspended = false;
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        if (Join() == ERROR_POSSIBLE_DEADLOCK) m_handle.reset();
        m_handle = std::move(other.m_handle);
        m_id = other.m_id;
        m_suspended = other.m_suspended;
        other.m_id = 0;
        other.m_suspended = false;
    }
    return *this;
}

DWORD OwnedThread::Resume() {
    if (!m_handle) return ERROR_INVALID_HANDLE;
    if (!m_suspended) return ERROR_SUCCESS;
    if (ResumeThread(m_handle.get()) == static_cast<DWORD>(-1)) return GetLastError();
    m_suspended = false;
    return ERROR_SUCCESS;
}

void OwnedThread::Wait() const {
    if (m_handle) WaitForSingleObject(m_handle.get(), INFINITE);
}

DWORD OwnedThread::Join() {
    if (!m_handle) return ERROR_SUCCESS;
    if (IsCurrentThread()) return ERROR_POSSIBLE_DEADLOCK;
    // Owners join on their error paths too: keep the error they report.
    const DWORD callerError = GetLastError();
    Resume();
    Wait();
    m_handle.reset();
    m_id = 0;
    SetLastError(callerError);
    return ERROR_SUCCESS;
}

bool OwnedThread::TryJoin() {
    if (!m_handle) return true;
    if (WaitForSingleObject(m_handle.get(), 0) == WAIT_TIMEOUT) return false;
    m_handle.reset();
    m_id = 0;
    return true;
}

bool OwnedThread::IsCurrentThread() const { return m_handle && m_id == GetCurrentThreadId(); }
