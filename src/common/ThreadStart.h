// The one place a thread is created: the run time's start (so the C run
// time's per-thread state is set up and torn down with it) and its errors
// turned into Win32 codes. StartThread and the thread cache's workers both
// come through here.
#pragma once

#include "common/WindowsLean.h"

using ThreadProc = unsigned(__stdcall*)(void*);

namespace threadstart {

// Creates a thread running entry(arg) whose stack reserves stackReservation
// bytes, suspended if asked. 0 and *thread, *id; or the start's Win32 error
// (never 0 on failure), with nothing created.
DWORD Create(ThreadProc entry, void* arg, unsigned stackReservation, bool suspended, HANDLE* thread, DWORD* id);

}  // namespace threadstart
