// Every thread the library starts goes through StartThread and is held by
// exactly one OwnedThread (or a ThreadSet), whose owner joins it.
//
// Callers see only "a job that runs on its own thread": the job has a thread
// to itself until it returns. A start with kThreadCached takes a parked
// thread when the cache has one of the right stack size
// (common/ThreadCache.h); any other start gets a new thread, which is joined
// by its handle, so its exit (per-thread clean-up included) is over when the
// join returns. Nothing outside Thread.cpp and the cache touches a thread
// handle.
#pragma once

#include "common/OwnedHandle.h"
#include "common/ThreadCache.h"

enum ThreadStartFlags : DWORD {
    kThreadRunning = 0,
    // The job waits for OwnedThread::Resume (so the starter can store what
    // the job will read first).
    kThreadSuspended = 1u << 0,
    // A worker that keeps little on its stack and never runs host code.
    kThreadSmallStack = 1u << 1,
    // A thread from the cache of parked threads, which parks again after the
    // job: for the threads that come and go with TCP connections (a
    // listener's, closes), whose start and exit would otherwise cost more
    // than the rest of a connection's set-up.
    kThreadCached = 1u << 2,
};

// Address space every library thread reserves for its stack, whatever the
// host's default (1 MiB in an MSVC host, 2 MiB in a MinGW one). Host
// callbacks run on these threads (the completion port's workers among them); the deepest measured use, a TLS handshake with mutual
// authentication and data through it inside a callback, stays under a
// quarter of it (tests/tcp/thread_stack_test.cpp).
constexpr unsigned kThreadStackReservation = 256 * 1024;
constexpr unsigned kSmallThreadStackReservation = 64 * 1024;

class OwnedThread {
public:
    OwnedThread() = default;
    // Joins; on the thread itself it lets go of the job instead.
    ~OwnedThread();
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;
    OwnedThread(OwnedThread&& other) noexcept;
    OwnedThread& operator=(OwnedThread&& other) noexcept;

    bool valid() const { return m_job != nullptr || m_handle.valid(); }
    explicit operator bool() const { return valid(); }

    // Lets a suspended start run; 0, or the Win32 error (nothing held: 6; 8
    // when its thread ended before the job began, which then never runs).
    DWORD Resume();
    // Waits until the job has returned and keeps holding it, so other threads
    // may wait at the same time. The job must have been resumed.
    void Wait() const;
    // Waits until the job has returned and lets go of it; a suspended one is
    // resumed first. On its own thread: ERROR_POSSIBLE_DEADLOCK, still held.
    DWORD Join();
    // Lets go of the job if it has returned, without waiting; true then (and
    // when nothing is held).
    bool TryJoin();
    // Whether the calling thread is running the held job (a thread that ran
    // it and has since taken another job is not).
    bool IsCurrentThread() const;

private:
    friend DWORD StartThread(ThreadProc proc, void* arg, DWORD flags, OwnedThread* out);
    void LetGo();

    // One of the two: a cached job, or a thread of its own.
    ThreadJob* m_job = nullptr;
    OwnedHandle m_handle;
    DWORD m_id = 0;
    // Set while a start of its own waits for Resume.
    threadstart::Launch* m_launch = nullptr;
};

// Runs proc(arg) on a thread of its own, held by *out (a job *out still
// holds is joined first). The job starts with last error 0 and the per-thread
// state of a new thread (threadcache::AddJobReset). 0, or a Win32 error code
// (never 0 on failure), which is also the thread's last error; on success the
// last error is kept.
DWORD StartThread(ThreadProc proc, void* arg, DWORD flags, OwnedThread* out);
