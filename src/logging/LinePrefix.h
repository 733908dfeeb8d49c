// The fields that start every log line, and the process-wide width that
// makes message texts of all loggers start in one column.
#pragma once

#include "common/compat.h"
#include "logging/LineFormat.h"

#include <cstddef>

namespace lineprefix {

// Units in the buffer a prefix is built into (terminating zero included).
const size_t kCapacity = 4096;

// Local and UTC clock taken from one reading of the system clock.
struct Clock {
    SYSTEMTIME local;
    SYSTEMTIME utc;
};
Clock ReadClock();

// Fields chosen by flags, then ": " when anything was written, then blanks up
// to the common width (raised when this prefix is longer). Answers the units
// written into out (kCapacity units, zero-terminated).
size_t Build(wchar_t* out, DWORD flags, const wchar_t* tag, const Clock& clock, DWORD processId, DWORD threadId);

// The common width as it stands (every prefix built so far is at most this long).
LONG CommonWidth();

}  // namespace lineprefix
