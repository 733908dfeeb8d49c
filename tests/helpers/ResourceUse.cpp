/*
 * Measures what the process holds and decides whether that has come back to an earlier baseline.
 * Now() gathers one sample from the system handle table, a thread snapshot and a walk over the
 * address space. Within() compares two samples under the slack AfterRun() computes, and
 * SettlesTo() repeats sample and comparison until they agree or time runs out. WarmUpThreads()
 * belongs before the baseline sample, so that memory kept for ended threads is already counted in
 * it.
 */
#include "helpers/ResourceUse.h"

#include <tlhelp32.h>

#include <sstream>
#include <vector>

namespace resources {

namespace {

// NtQuerySystemInformation(SystemExtendedHandleInformation): every handle
// of every process, with a pointer-wide process id.
struct ExtendedHandleEntry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG access;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG attributes;
    ULONG reserved;
};
// The system writes count entries in a row from entries[0] on; the declared size of 1 only gives
// the array its place, so this type is laid over a larger buffer.
struct ExtendedHandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    ExtendedHandleEntry entries[1];
};
using QuerySystemInformation = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
const ULONG kSystemExtendedHandleInformation = 64;
const LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

DWORD WINAPI WaitForRelease(void* release) {
    WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
    return 0;
}

}  // namespace

long CountHandles() {
    // Looked up by name at run time and kept for later calls; without the export the count is -1,
    // not 0.
    static auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return -1;
    std::vector<char> buf(1 << 20);
    for (int tries = 0; tries < 8; ++tries) {
        ULONG needed = 0;
        LONG status = query(kSystemExtendedHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed);
        if (status == kInfoLengthMismatch) {
            // The table covers the whole system and can grow between two calls, so the new size
            // leaves room beyond what was asked for. From 1 MiB with 3 MiB needed, the next try
            // has 3 MiB + 4096 bytes; after eight tries the answer is -1.
            buf.resize(std::max<size_t>(buf.size() * 2, needed + 4096));
            continue;
        }
        if (status != 0) return -1;
        auto* table = reinterpret_cast<ExtendedHandleTable*>(buf.data());
        const ULONG_PTR me = GetCurrentProcessId();
        long n = 0;
        for (ULONG_PTR i = 0; i < table->count; ++i) {
            if (table->entries[i].processId == me) ++n;
        }
        return n;
    }
    return -1;
}

long CountThreads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te = {};
    te.dwSize = sizeof(te);
    long n = 0;
    const DWORD me = GetCurrentProcessId();
    if (Thread32First(snap, &te)) {
        do {
            // The snapshot lists the threads of every process whatever process id is passed to it,
            // so the owner has to be checked here.
            if (te.th32OwnerProcessID == me) ++n;
        } while (Thread32Next(snap, &te));
    }
    CloseHandle(snap);
    return n;
}

size_t WarmUpThreads(size_t n) {
    // A manual-reset event: the single SetEvent below releases every waiting thread, and all of
    // them exist at once until then.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    while (threads.size() < n) {
        HANDLE h = CreateThread(nullptr, 64 * 1024, WaitForRelease, release, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (h == nullptr) break;
        threads.push_back(h);
    }
    SetEvent(release);
    for (HANDLE h : threads) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    // Closed only after every thread has ended, since they wait on this handle.
    CloseHandle(release);
    return threads.size();
}

Use Now() {
    Use u;
    u.handles = CountHandles();
    u.threads = CountThreads();
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const char* p = static_cast<const char*>(si.lpMinimumApplicationAddress);
    MEMORY_BASIC_INFORMATION mbi;
    while (p < static_cast<const char*>(si.lpMaximumApplicationAddress) && VirtualQuery(p, &mbi, sizeof(mbi))) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) u.privateBytes += mbi.RegionSize;
        if (mbi.State != MEM_FREE) u.addressSpace += mbi.RegionSize;
        // Steps to the end of the region just described, so no region is counted twice.
        p = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return u;
}

std::string Describe(const Use& u) {
    std::ostringstream s;
    s << "handles " << u.handles << ", threads " << u.threads << ", private " << (u.privateBytes >> 10)
      << " KiB, address space " << (u.addressSpace >> 20) << " MiB";
    return s.str();
}

Bounds AfterRun(size_t peakThreads) {
    // With 100 threads at the peak the private bytes may grow by 8 MiB + 6400 KiB, that is
    // 14942208 bytes.
    return Bounds{16, 0, (int64_t{8} << 20) + static_cast<int64_t>(peakThreads) * (64 << 10)};
}

bool Within(const Use& now, const Use& base, const Bounds& bounds) {
    // A baseline of -1 means the count was not available then, so that part of the comparison is
    // skipped.
    return (base.handles < 0 || now.handles <= base.handles + bounds.handles) &&
           (base.threads < 0 || now.threads <= base.threads + bounds.threads) &&
           now.privateBytes <= base.privateBytes + bounds.privateBytes;
}

bool SettlesTo(const Use& base, const Bounds& bounds, unsigned timeoutMs, Use* last) {
    DWORD start = GetTickCount();
    for (;;) {
        *last = Now();
        if (Within(*last, base, bounds)) return true;
        // The unsigned difference stays right when the tick count wraps past zero. The check
        // follows the sample, so even a timeout of 0 compares once.
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(50);
    }
}

}  // namespace resources
