/*
 * Builds the parts of a log line in memory the caller owns. WriteFields picks the prefix fields by
 * flag bits and sends them through one Writer, whose running length is the only state, so a prefix
 * that is too long loses its end. The UTC offset is formatted in a small buffer of its own first,
 * and PadTo adds the blanks and the zero. The hex dump bypasses Writer and checks its room once,
 * up front.
 */
#include "logging/LineFormat.h"

#include <cstdlib>

namespace lineprefix {

namespace {

// Good for ordering dates, not for counting days: 16 and 32 exceed any month and day, so 31
// December (12 * 32 + 31 = 415) stays below the next 1 January (16 * 32 + 33 = 545).
long DayNumber(const SYSTEMTIME& t) { return (t.wYear * 16L + t.wMonth) * 32L + t.wDay; }

}  // namespace

void Writer::Number(unsigned long v, int minDigits) {
    WCHAR digits[24];
    int n = 0;
    // Runs at least once so that 0 gives a digit; digits come lowest first and are sent out
    // backwards.
    do {
        digits[n++] = static_cast<WCHAR>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n < minDigits && n < 24) digits[n++] = '0';
    while (n) Char(digits[--n]);
}

int UtcOffsetMinutes(const SYSTEMTIME& local, const SYSTEMTIME& utc) {
    int minutes = (local.wHour * 60 + local.wMinute) - (utc.wHour * 60 + utc.wMinute);
    long dl = DayNumber(local), du = DayNumber(utc);
    // Local 00:30 against 18:45 UTC the day before is 30 - 1125 = -1095; the added day makes it
    // 345, or +05:45.
    if (dl > du)
        minutes += 1440;
    else if (dl < du)
        minutes -= 1440;
    return minutes;
}

size_t FormatUtcOffset(WCHAR* out, const SYSTEMTIME& local, const SYSTEMTIME& utc) {
    int offset = UtcOffsetMinutes(local, utc);
    int hours = offset / 60;  // truncated toward zero, as "(%+03d:%02d)" shows it
    int minutes = std::abs(offset % 60);
    Writer w(out, 16);
    w.Char('(');
    w.Char(hours < 0 ? '-' : '+');
    w.Number(static_cast<unsigned long>(std::abs(hours)), 2);
    w.Char(':');
    w.Number(static_cast<unsigned long>(minutes), 2);
    w.Text(KS_UTF16(") "));
    w.Finish();
    return w.Length();
}

void WriteFields(Writer* w, DWORD flags, const WCHAR* tag, const SYSTEMTIME& t, const SYSTEMTIME& utc,
                 DWORD processId, DWORD threadId) {
    if (flags & kDate) {
        w->Number(t.wYear, 4);
        w->Char('.');
        w->Number(t.wMonth, 2);
        w->Char('.');
        w->Number(t.wDay, 2);
        w->Char(' ');
    }
    if (flags & kTime) {
        w->Number(t.wHour, 2);
        w->Char(':');
        w->Number(t.wMinute, 2);
        w->Char(':');
        w->Number(t.wSecond, 2);
        w->Char('.');
        w->Number(t.wMilliseconds, 3);
        w->Char(' ');
    }
    if (flags & kUtcOffset) {
        WCHAR offset[32];
        FormatUtcOffset(offset, t, utc);
        w->Text(offset);
    }
    if (flags & kProcessId) {
        w->Char('[');
        w->Number(processId, 0);
        w->Text(KS_UTF16("] "));
    }
    if (flags & kThreadId) {
        w->Char('[');
        w->Number(threadId, 0);
        w->Text(KS_UTF16("] "));
    }
    if ((flags & kTag) && tag) {
        w->Char('[');
        w->Text(tag);
        w->Char(']');
    }
    if (w->Length() > 0) w->Text(KS_UTF16(": "));
}

void PadTo(Writer* w, size_t width) {
    while (w->Length() < width) {
        const size_t before = w->Length();
        w->Char(' ');
        // Char drops what does not fit, so without this test a full buffer would loop forever.
        if (w->Length() == before) break;  // full
    }
    w->Finish();
}

}  // namespace lineprefix

namespace hexdump {

namespace {

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

size_t Append(WCHAR* out, size_t room, const BYTE* bytes, DWORD count) {
    if (room < Units(count)) return 0;
    for (DWORD i = 0; i < count; ++i) {
        *out++ = ' ';
        *out++ = static_cast<WCHAR>(kHexDigits[bytes[i] >> 4]);
        *out++ = static_cast<WCHAR>(kHexDigits[bytes[i] & 0xF]);
    }
    return static_cast<size_t>(Units(count));
}

}  // namespace hexdump
