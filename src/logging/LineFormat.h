// The text of log lines as pure code (no system calls, no allocation): the
// fields of the line prefix, their padding to a width, and the hexadecimal
// dump of LogData. Everything is written into the caller's buffer and never
// past the capacity it gives.
#pragma once

#include "common/Portable.h"

namespace lineprefix {

// Bits of the prefix flags; fields appear in the order date, time, UTC
// offset, process id, thread id, tag (not the order of the bits).
enum : DWORD {
    kDate = 0x0001,
    kTime = 0x0002,
    kThreadId = 0x0004,
    kProcessId = 0x0008,
    kUtcOffset = 0x0040,
    kTag = 0x8000,
    kAllFields = 0x804F,
};

// Appends UTF-16 units to out, capacity units in all, always keeping room
// for the terminating zero: what does not fit is left out.
class Writer {
public:
    Writer(WCHAR* out, size_t capacity) : m_out(out), m_cap(capacity) {}
    void Char(WCHAR c) {
        if (m_len + 1 < m_cap) m_out[m_len++] = c;
    }
    void Text(const WCHAR* s) {
        while (*s) Char(*s++);
    }
    // Decimal with at least minDigits digits (as %.Nd / %.Nu do).
    void Number(unsigned long v, int minDigits);
    size_t Length() const { return m_len; }
    // Writes the terminating zero (when there is room for anything at all).
    void Finish() {
        if (m_cap > 0) m_out[m_len] = 0;
    }

private:
    WCHAR* m_out;
    size_t m_cap;
    size_t m_len = 0;
};

// Local minus UTC in minutes, counting a day when the dates differ.
int UtcOffsetMinutes(const SYSTEMTIME& local, const SYSTEMTIME& utc);
// "(+05:45) " into out (at least 16 units); answers the units written.
size_t FormatUtcOffset(WCHAR* out, const SYSTEMTIME& local, const SYSTEMTIME& utc);

// The fields chosen by flags (local date and time, UTC offset, process id,
// thread id, then the tag when given), then ": " when anything was written.
void WriteFields(Writer* w, DWORD flags, const WCHAR* tag, const SYSTEMTIME& local, const SYSTEMTIME& utc,
                 DWORD processId, DWORD threadId);
// Blanks up to width units (as many as fit), then the terminating zero.
void PadTo(Writer* w, size_t width);

}  // namespace lineprefix

namespace hexdump {

// Units the dump of count bytes takes (64-bit: it may not fit a 32-bit size_t).
inline uint64_t Units(DWORD count) { return 3 * static_cast<uint64_t>(count); }
// Each byte as " %.2x" (a blank and two lower-case digits) into out, no
// terminating zero; answers the units written, 0 when room is too small for
// all of them (nothing is written then).
size_t Append(WCHAR* out, size_t room, const BYTE* bytes, DWORD count);

}  // namespace hexdump
