// Every thread the library starts goes through StartThread and is held by
// exactly one OwnedThread (or a ThreadSet), whose owner joins it.
//
// Callers see only "a job that runs on its own thread": nothing outside
// Thread.cpp touches the thread handle, so where the job runs (a new thread
// today, a parked one later) and with which stack is decided in one place.
#pragma once

#include "common/OwnedHandle.h"

using ThreadProc = unsigned(__stdcall*)(void*);

enum ThreadStartFlags : DWORD {
    kThreadRunning = 0,
    // The job waits for OwnedThread::Resume (so the starter can store what
    // the job will read first).
    kThreadSuspended = 1u << 0,
    // A worker that keeps little on its stack and never runs host code.
    kThreadSmallStack = 1u << 1,
};

// Address space every library thread reserves for its stack, whatever the
// host's default (1 MiB in an MSVC host, 2 MiB in a MinGW one): one thread
// per endpoint makes this the per-connection cost. Host callbacks run on
// these threads; the deepest measured use, a TLS handshake with mutual
// authentication and data through it inside a callback, stays under a
// quarter of it (tests/tcp/thread_stack_test.cpp).
constexpr unsigned kThreadStackReservation = 256 * 1024;
constexpr unsigned kSmallThreadStackReservation = 64 * 1024;

class OwnedThread {
public:
    OwnedThread() = default;
    // Joins; on the thread itself it lets go of the thread instead.
    ~OwnedThread();
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;
    OwnedThread(OwnedThread&& other) noexcept;
    OwnedThread& operator=(OwnedThread&& other) noexcept;

    bool valid() const { return m_handle.valid(); }
    explicit operator bool() const { return valid(); }

    // Lets a suspended start run; 0, or the Win32 error (nothing held: 6).
    DWORD Resume();
    // Waits for the end and keeps holding the thread, so other threads may
    // wait at the same time. The thread must have been resumed.
    void Wait() const;
    // Waits for the end and lets go of the thread; a suspended one is resumed
    // first. On the thread itself: ERROR_POSSIBLE_DEADLOCK, and it stays held.
    DWORD Join();
    // Lets go of the thread if its job has returned, without waiting; true
    // then (and when nothing is held).
    bool TryJoin();
    bool IsCurrentThread() const;

private:
    friend DWORD StartThread(ThreadProc proc, void* arg, DWORD flags, OwnedThread* out);

    OwnedHandle m_handle;
    DWORD m_id = 0;
    bool m_suspended = false;
};

// Runs proc(arg) on a thread of its own, held by *out (a thread *out still
// holds is joined first). 0, or a Win32 error code (never 0 on failure),
// which is also the thread's last error; on success the last error is kept.
DWORD StartThread(ThreadProc proc, void* arg, DWORD flags, OwnedThread* out);
