#include "helpers/ResourceUse.h"

#include "common/OwnedHandle.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace resources {

namespace {

// Both counters ask about this process only. The system-wide handle list
// (SystemExtendedHandleInformation) is not used: Wine 8's server walks every
// process's handle table for it and crashes on a process that is just
// starting and holds no handle yet, ending every test on that server.

// Handles: each value is probed (GetHandleInformation, one server round
// trip). Wine numbers a process's handles in steps of 4 and reuses the lowest
// free one, so a count goes up until this many free values lie past the
// highest handle any count has seen: about 0.15 s a count, and a handle
// further out than that past everything counted before would be missed.
const uintptr_t kFirstHandle = 4;
const uintptr_t kHandleStep = 4;
const uintptr_t kFreeRunPastHighest = 4096;
uintptr_t g_highestHandleSeen = 0;

using GetNextThread = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes,
                                   ULONG flags, HANDLE* next);

DWORD WINAPI WaitForRelease(void* release) {
    WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
    return 0;
}

}  // namespace

long CountHandles() {
    long n = 0;
    uintptr_t highest = 0;
    for (uintptr_t v = kFirstHandle;; v += kHandleStep) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) {
            ++n;
            highest = v;
        } else if (v > std::max(highest, g_highestHandleSeen) + kFreeRunPastHighest * kHandleStep) {
            break;
        }
    }
    g_highestHandleSeen = std::max(g_highestHandleSeen, highest);
    return n;
}

// Through the process's own thread list (NtGetNextThread). A thread that has
// ended stays on that list while a handle to it is open, so only threads
// still running count.
long CountThreads() {
    static auto next = reinterpret_cast<GetNextThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
    if (next == nullptr) return -1;
    long n = 0;
    OwnedHandle thread;
    for (;;) {
        HANDLE h = nullptr;
        if (next(GetCurrentProcess(), thread.get(), SYNCHRONIZE, 0, 0, &h) != 0) break;
        thread.reset(h);
        if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) ++n;
    }
    return n;
}

size_t WarmUpThreads(size_t n) {
    OwnedHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<OwnedHandle> threads;
    while (threads.size() < n) {
        HANDLE h = CreateThread(nullptr, 64 * 1024, WaitForRelease, release.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                                nullptr);
        if (h == nullptr) break;
        threads.emplace_back(h);
    }
    SetEvent(release.get());
    for (auto& h : threads) WaitForSingleObject(h.get(), INFINITE);
    return threads.size();
}

int64_t HeapBusyBytes() {
    std::vector<HANDLE> heaps(64);
    DWORD n = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (n > heaps.size()) {
        heaps.resize(n);
        n = GetProcessHeaps(n, heaps.data());
    }
    int64_t busy = 0;
    for (DWORD i = 0; i < n && i < heaps.size(); ++i) {
        if (!HeapLock(heaps[i])) return -1;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
        }
        const DWORD walked = GetLastError();
        HeapUnlock(heaps[i]);
        if (walked != ERROR_NO_MORE_ITEMS) return -1;
    }
    return busy;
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
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const long workers = info.dwNumberOfProcessors > 0 ? static_cast<long>(info.dwNumberOfProcessors) : 1;
    return Bounds{16 + workers, 0, (int64_t{8} << 20) + static_cast<int64_t>(peakThreads) * (64 << 10)};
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
