#include "common/Thread.h"

#include <utility>

DWORD StartThread(ThreadProc proc, void* arg, DWORD flags, OwnedThread* out) {
    out->Join();
    const DWORD callerError = GetLastError();
    const unsigned stack = (flags & kThreadSmallStack) ? kSmallThreadStackReservation : kThreadStackReservation;
    const bool suspended = (flags & kThreadSuspended) != 0;
    DWORD code;
    if (flags & kThreadCached) {
        ThreadJob* job = nullptr;
        code = threadcache::Start(proc, arg, stack, suspended, &job);
        if (code == ERROR_SUCCESS) out->m_job = job;
    } else {
        HANDLE thread = nullptr;
        DWORD id = 0;
        threadstart::Launch* launch = nullptr;
        code = threadstart::Create(proc, arg, stack, &thread, &id, suspended ? &launch : nullptr);
        if (code == ERROR_SUCCESS) {
            out->m_handle.reset(thread);
            out->m_id = id;
            out->m_launch = launch;
        }
    }
    SetLastError(code == ERROR_SUCCESS ? callerError : code);
    return code;
}

OwnedThread::~OwnedThread() {
    if (Join() == ERROR_POSSIBLE_DEADLOCK) LetGo();
}

OwnedThread::OwnedThread(OwnedThread&& other) noexcept
    : m_job(other.m_job), m_handle(std::move(other.m_handle)), m_id(other.m_id), m_launch(other.m_launch) {
    other.m_job = nullptr;
    other.m_id = 0;
    other.m_launch = nullptr;
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        if (Join() == ERROR_POSSIBLE_DEADLOCK) LetGo();
        m_job = other.m_job;
        m_handle = std::move(other.m_handle);
        m_id = other.m_id;
        m_launch = other.m_launch;
        other.m_job = nullptr;
        other.m_id = 0;
        other.m_launch = nullptr;
    }
    return *this;
}

void OwnedThread::LetGo() {
    if (m_job != nullptr) threadcache::Release(m_job);
    m_job = nullptr;
    m_handle.reset();
    m_id = 0;
    m_launch = nullptr;
}

DWORD OwnedThread::Resume() {
    if (m_job != nullptr) {
        threadcache::Resume(m_job);
        return ERROR_SUCCESS;
    }
    if (!m_handle) return ERROR_INVALID_HANDLE;
    if (m_launch == nullptr) return ERROR_SUCCESS;
    threadstart::Launch* launch = m_launch;
    m_launch = nullptr;
    return threadstart::Resume(m_handle.get(), launch);
}

void OwnedThread::Wait() const {
    if (m_job != nullptr) {
        threadcache::Wait(m_job);
    } else if (m_handle) {
        WaitForSingleObject(m_handle.get(), INFINITE);
    }
}

DWORD OwnedThread::Join() {
    if (!valid()) return ERROR_SUCCESS;
    if (IsCurrentThread()) return ERROR_POSSIBLE_DEADLOCK;
    // Owners join on their error paths too: keep the error they report.
    const DWORD callerError = GetLastError();
    // A job still suspended would never return, and the wait below would not end.
    Resume();
    Wait();
    LetGo();
    SetLastError(callerError);
    return ERROR_SUCCESS;
}

bool OwnedThread::TryJoin() {
    if (m_job != nullptr) {
        if (!threadcache::HasReturned(m_job)) return false;
    } else if (m_handle) {
        if (WaitForSingleObject(m_handle.get(), 0) == WAIT_TIMEOUT) return false;
    }
    LetGo();
    return true;
}

bool OwnedThread::IsCurrentThread() const {
    if (m_job != nullptr) return threadcache::RunsOnCurrentThread(m_job);
    return m_handle && m_id == GetCurrentThreadId();
}
