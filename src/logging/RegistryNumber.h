// A 32-bit setting read from the registry by its type: a REG_DWORD of four
// bytes, or a REG_SZ holding a decimal number (what "reg add /d 2" stores).
// Anything else counts as absent, and is worth one warning.
#pragma once

#include "common/compat.h"

#include <atomic>

namespace regnumber {

enum class Outcome {
    Number,     // value holds the number
    Missing,    // no such value
    WrongType,  // present, but neither form: type and size tell what it is
    Failed,     // the read failed: error tells why
};

struct Reading {
    Outcome outcome = Outcome::Failed;
    DWORD value = 0;
    DWORD type = REG_NONE;
    DWORD size = 0;
    LONG error = ERROR_SUCCESS;
};

Reading Read(HKEY key, const wchar_t* name);

// "REG_SZ", "REG_BINARY", ...; "type %u" for others (into 32 units).
void TypeName(DWORD type, wchar_t* out);

// Remembers the last wrongly typed form warned about, so a value read on
// every connection is warned about once, and again only after it changed.
class WarnOnce {
public:
    // True the first time this form is met since the last good reading.
    bool ShouldWarn(const Reading& r);

private:
    // Relaxed: a race between two readers costs at most one warning more.
    std::atomic<LONG> m_type{-1};
    std::atomic<LONG> m_size{-1};
};

}  // namespace regnumber
