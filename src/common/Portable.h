// The Windows integer, GUID, clock and UTF-16 types that the wire codecs
// use, so that the codecs build unchanged on Linux (for the fuzz targets)
// without windows.h. On Windows these are the SDK's own types.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)

#include "common/WindowsLean.h"

// One UTF-16 code unit, and a literal of them.
#define KS_UTF16(s) L##s

#else

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int32_t INT;
typedef int BOOL;
typedef char16_t WCHAR;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Windows layout: 32-bit, 16-bit, 16-bit, 8 bytes.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

#define KS_UTF16(s) u##s

#endif

static_assert(sizeof(WCHAR) == 2, "WCHAR is one UTF-16 unit");
static_assert(sizeof(DWORD) == 4 && sizeof(WORD) == 2 && sizeof(BYTE) == 1, "Windows integer sizes");
static_assert(sizeof(GUID) == 16, "GUID layout");
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME layout");

// Every wire field is unsigned 32-bit little-endian, as both ends (x86) keep it in memory.
namespace wire {

inline DWORD ReadDword(const void* bytes, size_t offset) {
    const BYTE* b = static_cast<const BYTE*>(bytes) + offset;
    return static_cast<DWORD>(b[0]) | static_cast<DWORD>(b[1]) << 8 | static_cast<DWORD>(b[2]) << 16 |
           static_cast<DWORD>(b[3]) << 24;
}

inline void WriteDword(void* bytes, size_t offset, DWORD value) {
    BYTE* b = static_cast<BYTE*>(bytes) + offset;
    b[0] = static_cast<BYTE>(value);
    b[1] = static_cast<BYTE>(value >> 8);
    b[2] = static_cast<BYTE>(value >> 16);
    b[3] = static_cast<BYTE>(value >> 24);
}

}  // namespace wire
