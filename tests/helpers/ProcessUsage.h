// Open handles, threads and private bytes of this process, for tests that
// show a storm of hostile input, or a run of connections, leaves nothing behind.
#pragma once

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

namespace testenv {

struct Usage {
    DWORD handles = 0;
    SIZE_T privateBytes = 0;
};

// Wine answers 0 to GetProcessHandleCount: every possible value is probed there.
inline DWORD OpenHandles() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n != 0) return n;
    DWORD flags;
    for (ULONG_PTR value = 4; value < 0x20000; value += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
    return n;
}

// Threads of this process as the system lists them.
inline DWORD ThreadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 te = {};
    te.dwSize = sizeof(te);
    DWORD n = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
}

inline Usage MeasureUsage() {
    Usage u;
    u.handles = OpenHandles();
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof(pmc);
    if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) u.privateBytes = pmc.PagefileUsage;
    return u;
}

}  // namespace testenv
