#include "logging/LinePrefix.h"

#include <atomic>

namespace lineprefix {

namespace {

// Shared by all loggers of the process; a race only changes one line's blanks.
// Read relaxed, a plain load: a locked read would write the line and make
// every logging thread fight over it. It is written only
// while the widest prefix so far grows.
std::atomic<LONG> g_commonWidth{0};

}  // namespace

Clock ReadClock() {
    // Asking for the zone on every line costs more than the rest of the
    // prefix; the offset is taken again whenever the UTC second changes.
    thread_local long long cachedSecond = -1;
    thread_local long long cachedBias = 0;
    FILETIME utc, local;
    GetSystemTimeAsFileTime(&utc);
    long long u = (static_cast<long long>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
    long long second = u / 10000000;
    if (second != cachedSecond) {
        if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
        cachedBias = ((static_cast<long long>(local.dwHighDateTime) << 32) | local.dwLowDateTime) - u;
        cachedSecond = second;
    }
    long long l = u + cachedBias;
    local.dwLowDateTime = static_cast<DWORD>(l);
    local.dwHighDateTime = static_cast<DWORD>(l >> 32);
    Clock c;
    FileTimeToSystemTime(&utc, &c.utc);
    FileTimeToSystemTime(&local, &c.local);
    return c;
}

size_t Build(wchar_t* out, DWORD flags, const wchar_t* tag, const Clock& clock, DWORD processId, DWORD threadId) {
    Writer w(out, kCapacity);
    WriteFields(&w, flags, tag, clock.local, clock.utc, processId, threadId);

    LONG len = static_cast<LONG>(w.Length());
    LONG width = g_commonWidth.load(std::memory_order_relaxed);
    while (len > width && !g_commonWidth.compare_exchange_weak(width, len, std::memory_order_relaxed)) {
    }
    PadTo(&w, static_cast<size_t>(width));
    return w.Length();
}

LONG CommonWidth() {
    return g_commonWidth.load(std::memory_order_relaxed);
}

}  // namespace lineprefix
