#include "logging/RegistryNumber.h"

#include <cstdio>
#include <cstring>

namespace regnumber {

namespace {

// Digits only, at most what fits in 32 bits; the terminating zeros the
// registry may keep are not part of the text.
bool ParseDecimal(const wchar_t* text, size_t units, DWORD* out) {
    while (units > 0 && text[units - 1] == 0) --units;
    if (units == 0) return false;
    unsigned long long n = 0;
    for (size_t i = 0; i < units; ++i) {
        if (text[i] < L'0' || text[i] > L'9') return false;
        n = n * 10 + static_cast<unsigned>(text[i] - L'0');
        if (n > 0xFFFFFFFFull) return false;
    }
    *out = static_cast<DWORD>(n);
    return true;
}

}  // namespace

Reading Read(HKEY key, const wchar_t* name) {
    Reading r;
    // Room for the longest decimal text and its zero; anything longer is no number.
    wchar_t buf[24] = {};
    DWORD size = sizeof(buf);
    DWORD type = REG_NONE;
    LONG q = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    if (q == ERROR_MORE_DATA) {
        DWORD needed = 0;
        type = REG_NONE;
        if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &needed) == ERROR_SUCCESS) {
            r.outcome = Outcome::WrongType;
            r.type = type;
            r.size = needed;
            return r;
        }
    }
    if (q == ERROR_FILE_NOT_FOUND) {
        r.outcome = Outcome::Missing;
        return r;
    }
    if (q != ERROR_SUCCESS) {
        r.error = q;
        return r;
    }
    r.type = type;
    r.size = size;
    if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD v;
        std::memcpy(&v, buf, sizeof(v));
        r.value = v;
        r.outcome = Outcome::Number;
    } else if (type == REG_SZ && size % sizeof(wchar_t) == 0 && ParseDecimal(buf, size / sizeof(wchar_t), &r.value)) {
        r.outcome = Outcome::Number;
    } else {
        r.outcome = Outcome::WrongType;
    }
    return r;
}

void TypeName(DWORD type, wchar_t* out) {
    static const wchar_t* const kNames[] = {L"REG_NONE",      L"REG_SZ",        L"REG_EXPAND_SZ",
                                            L"REG_BINARY",    L"REG_DWORD",     L"REG_DWORD_BIG_ENDIAN",
                                            L"REG_LINK",      L"REG_MULTI_SZ",  L"REG_RESOURCE_LIST",
                                            L"REG_FULL_RESOURCE_DESCRIPTOR",    L"REG_RESOURCE_REQUIREMENTS_LIST",
                                            L"REG_QWORD"};
    if (type < sizeof(kNames) / sizeof(kNames[0])) {
        _snwprintf(out, 31, L"%s", kNames[type]);
    } else {
        _snwprintf(out, 31, L"type %u", static_cast<unsigned>(type));
    }
    out[31] = 0;
}

bool WarnOnce::ShouldWarn(const Reading& r) {
    if (r.outcome != Outcome::WrongType) {
        // A good (or missing) reading: the next wrong form is news again.
        if (m_type.load(std::memory_order_relaxed) != -1) {
            m_type.store(-1, std::memory_order_relaxed);
            m_size.store(-1, std::memory_order_relaxed);
        }
        return false;
    }
    LONG oldType = m_type.exchange(static_cast<LONG>(r.type), std::memory_order_relaxed);
    LONG oldSize = m_size.exchange(static_cast<LONG>(r.size), std::memory_order_relaxed);
    return oldType != static_cast<LONG>(r.type) || oldSize != static_cast<LONG>(r.size);
}

}  // namespace regnumber
