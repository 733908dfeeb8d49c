// The Windows version as the log header names it.
#pragma once

#include "common/compat.h"

#include <cstddef>

// Writes for example "Windows 7  Service Pack 1 (build 7601), 64-bit".
void GetOsVersionText(wchar_t* buffer, size_t capacity);

// What the text is made of, as GetVersionEx, GetNativeSystemInfo and
// GetSystemMetrics(SM_SERVERR2) tell it; split out so every row of the name
// tables can be tried without the system in question.
struct OsVersionFacts {
    OSVERSIONINFOEXW version;
    WORD architecture;  // PROCESSOR_ARCHITECTURE_*
    bool serverR2;
};
void FormatOsVersionText(const OsVersionFacts& facts, wchar_t* buffer, size_t capacity);
