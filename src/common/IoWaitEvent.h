// The event a thread waits on for its own overlapped calls: one per thread,
// made at its first such call and closed when the thread ends (or at the
// library's clean-up). Its low bit is set in the call's OVERLAPPED, so the
// completion reaches only the event and never the port the handle is tied
// to: the caller wakes at once, without a worker's hand-over.
#pragma once

#include "common/WindowsLean.h"

namespace ioevents {

// The calling thread's event (manual-reset; every overlapped call resets it
// when it starts), or null with the thread's last error.
HANDLE ForThisThread();
inline HANDLE ForOverlapped(HANDLE event) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
}
// The calling thread ends (DLL_THREAD_DETACH).
void ThreadEnded();
// The library's clean-up: every thread's event closes; a later call makes a new one.
void ReleaseAll();

}  // namespace ioevents
