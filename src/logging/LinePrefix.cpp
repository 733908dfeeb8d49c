#include "logging/LinePrefix.h"

#include <cstdlib>

namespace lineprefix {

namespace {

// Shared by all loggers of the process; a race only changes one line's blanks.
// Read plainly (an aligned 32-bit read is atomic): a locked read would write
// the line and make every logging thread fight over it. It is written only
// while the widest prefix so far grows.
volatile LONG g_commonWidth = 0;

class Writer {
public:
    Writer(wchar_t* out, size_t capacity) : m_out(out), m_cap(capacity) {}
    void Char(wchar_t c) {
        if (m_len + 1 < m_cap) m_out[m_len++] = c;
    }
    void Text(const wchar_t* s) {
        while (*s) Char(*s++);
    }
    // Decimal with at least minDigits digits (as %.Nd / %.Nu do).
    void Number(unsigned long v, int minDigits) {
        wchar_t digits[16];
        int n = 0;
        do {
            digits[n++] = static_cast<wchar_t>(L'0' + v % 10);
            v /= 10;
        } while (v);
        while (n < minDigits && n < 16) digits[n++] = L'0';
        while (n) Char(digits[--n]);
    }
    size_t Length() const { return m_len; }
    void Finish() { m_out[m_len] = 0; }

private:
    wchar_t* m_out;
    size_t m_cap;
    size_t m_len = 0;
};

long DayNumber(const SYSTEMTIME& t) {
    return (t.wYear * 16L + t.wMonth) * 32L + t.wDay;
}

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

int UtcOffsetMinutes(const SYSTEMTIME& local, const SYSTEMTIME& utc) {
    int minutes = (local.wHour * 60 + local.wMinute) - (utc.wHour * 60 + utc.wMinute);
    long dl = DayNumber(local), du = DayNumber(utc);
    if (dl > du)
        minutes += 1440;
    else if (dl < du)
        minutes -= 1440;
    return minutes;
}

size_t FormatUtcOffset(wchar_t* out, const SYSTEMTIME& local, const SYSTEMTIME& utc) {
    int offset = UtcOffsetMinutes(local, utc);
    int hours = offset / 60;  // truncated toward zero, as "(%+03d:%02d)" shows it
    int minutes = std::abs(offset % 60);
    Writer w(out, 16);
    w.Char(L'(');
    w.Char(hours < 0 ? L'-' : L'+');
    w.Number(static_cast<unsigned long>(std::abs(hours)), 2);
    w.Char(L':');
    w.Number(static_cast<unsigned long>(minutes), 2);
    w.Text(L") ");
    w.Finish();
    return w.Length();
}

size_t Build(wchar_t* out, DWORD flags, const wchar_t* tag, const Clock& clock, DWORD processId, DWORD threadId) {
    Writer w(out, kCapacity);
    const SYSTEMTIME& t = clock.local;
    if (flags & kDate) {
        w.Number(t.wYear, 4);
        w.Char(L'.');
        w.Number(t.wMonth, 2);
        w.Char(L'.');
        w.Number(t.wDay, 2);
        w.Char(L' ');
    }
    if (flags & kTime) {
        w.Number(t.wHour, 2);
        w.Char(L':');
        w.Number(t.wMinute, 2);
        w.Char(L':');
        w.Number(t.wSecond, 2);
        w.Char(L'.');
        w.Number(t.wMilliseconds, 3);
        w.Char(L' ');
    }
    if (flags & kUtcOffset) {
        wchar_t offset[32];
        FormatUtcOffset(offset, clock.local, clock.utc);
        w.Text(offset);
    }
    if (flags & kProcessId) {
        w.Char(L'[');
        w.Number(processId, 0);
        w.Text(L"] ");
    }
    if (flags & kThreadId) {
        w.Char(L'[');
        w.Number(threadId, 0);
        w.Text(L"] ");
    }
    if ((flags & kTag) && tag) {
        w.Char(L'[');
        w.Text(tag);
        w.Char(L']');
    }
    if (w.Length() > 0) w.Text(L": ");

    LONG len = static_cast<LONG>(w.Length());
    LONG width = g_commonWidth;
    while (len > width) {
        LONG seen = InterlockedCompareExchange(&g_commonWidth, len, width);
        if (seen == width) break;
        width = seen;
    }
    while (static_cast<LONG>(w.Length()) < width && w.Length() + 1 < kCapacity) w.Char(L' ');
    w.Finish();
    return w.Length();
}

LONG CommonWidth() {
    return g_commonWidth;
}

}  // namespace lineprefix
