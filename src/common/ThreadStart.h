// The one place a thread is created: the run time's start (so the C run
// time's per-thread state is set up and torn down with it) and its errors
// turned into Win32 codes. StartThread and the thread cache's workers both
// come through here.
//
// A start counts only once the thread runs its entry: under Wine a thread
// that cannot get its own descriptors from the wineserver (the server's
// descriptor limit reached) ends before it runs any of the process's code,
// though its creation succeeded. Such a start fails with 8
// (ERROR_NOT_ENOUGH_MEMORY) instead of leaving its owner waiting for a job
// that never runs.
#pragma once

#include "common/WindowsLean.h"

using ThreadProc = unsigned(__stdcall*)(void*);

namespace threadstart {

// What a suspended start hands to its Resume.
struct Launch;

// Creates a thread running entry(arg) whose stack reserves stackReservation
// bytes. Without launch it runs at once and Create returns once it has begun
// its entry; with launch it stays suspended and *launch must go to Resume.
// 0 and *thread, *id; or the start's Win32 error (never 0 on failure), with
// nothing created.
DWORD Create(ThreadProc entry, void* arg, unsigned stackReservation, HANDLE* thread, DWORD* id,
             Launch** launch = nullptr);

// Lets a suspended start run and waits until it has begun its entry. 0, or 8
// when the thread ended before it (its handle is still the caller's, and
// signalled). Takes launch in either case.
DWORD Resume(HANDLE thread, Launch* launch);

}  // namespace threadstart
