// The fields that start every log line, and the process-wide width that
// makes message texts of all loggers start in one column.
#pragma once

#include "common/compat.h"

#include <cstddef>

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

// Units in the buffer a prefix is built into (terminating zero included).
const size_t kCapacity = 4096;

// Local and UTC clock taken from one reading of the system clock.
struct Clock {
    SYSTEMTIME local;
    SYSTEMTIME utc;
};
Clock ReadClock();

// Local minus UTC in minutes, counting a day when the dates differ.
int UtcOffsetMinutes(const SYSTEMTIME& local, const SYSTEMTIME& utc);
// "(+05:45) " into out (at least 16 units); answers the units written.
size_t FormatUtcOffset(wchar_t* out, const SYSTEMTIME& local, const SYSTEMTIME& utc);

// Fields chosen by flags, then ": " when anything was written, then blanks up
// to the common width (raised when this prefix is longer). Answers the units
// written into out (kCapacity units, zero-terminated).
size_t Build(wchar_t* out, DWORD flags, const wchar_t* tag, const Clock& clock, DWORD processId, DWORD threadId);

// The common width as it stands (every prefix built so far is at most this long).
LONG CommonWidth();

}  // namespace lineprefix
