// The threads behind StartThread. A thread whose job has returned parks for a
// while and takes the next job of its stack size, so a connection's threads
// cost a hand-over instead of a thread start and exit (each well over a
// millisecond under Wine, about two wineserver round trips on Windows).
//
// A job still has a thread to itself from its start until it returns: a job
// that blocks holds only its own thread. Hand-overs, ends and waits go
// through one slim lock and condition variables, which cost no kernel object
// and, uncontended, no kernel transition.
#pragma once

#include "common/ThreadStart.h"
#include "common/WindowsLean.h"


// One started job; held by the job's owner (through OwnedThread) and by the
// thread running it, and freed by whichever lets go last.
struct ThreadJob;

namespace threadcache {

// Longest a parked thread waits for its next job before it ends.
constexpr DWORD kIdleMs = 5000;
// Parked threads kept per stack size; one more that finishes a job ends.
constexpr unsigned kMaxParked = 32;

// A job on a parked thread of the same stack reservation or, when none is
// parked, on a new one. Suspended: it runs once Resume is called. 0, or the
// Win32 error of the thread start (never 0 on failure).
DWORD Start(ThreadProc proc, void* arg, unsigned stackReservation, bool suspended, ThreadJob** out);
void Resume(ThreadJob* job);
// Waits until the job has returned (it must have been resumed).
void Wait(ThreadJob* job);
bool HasReturned(ThreadJob* job);
// Whether the calling thread is running this job right now.
bool RunsOnCurrentThread(const ThreadJob* job);
// The owner lets go; the job may still be running.
void Release(ThreadJob* job);

// Run before every job that a parked thread takes, so it starts with what a
// new thread would have: for per-thread state of layers above this one (the
// TLS library's error queue). The thread's last error is cleared in any case.
// False when the list is full; adding one twice adds nothing.
bool AddJobReset(void (*reset)());

// Ends every parked thread and returns once every thread of the cache is
// gone, including those finishing a job meanwhile. For the library's clean-up,
// after every owner has joined its jobs; never on a cache thread.
void EndAll();

// For tests: parked threads now; the idle time of threads parking from now on.
unsigned ParkedCount();
void SetIdleTime(DWORD ms);

}  // namespace threadcache
