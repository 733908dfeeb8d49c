#include "common/GuidText.h"

#include <cstring>

namespace guidtext {

namespace {

const char kDigits[] = "0123456789abcdef";

// Positions of the dashes; every other unit is a hexadecimal digit.
bool IsDash(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int DigitValue(WCHAR c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of count digits starting at text[at] (already checked).
uint32_t Hex(const WCHAR* text, size_t at, size_t count) {
    uint32_t v = 0;
    for (size_t i = 0; i < count; ++i) v = v << 4 | static_cast<uint32_t>(DigitValue(text[at + i]));
    return v;
}

// Writes the highest digit first and returns the position after the last: 0x1a2b with 4 digits
// shifts by 12, 8, 4 and 0.
WCHAR* PutHex(WCHAR* out, uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) *out++ = static_cast<WCHAR>(kDigits[(v >> (4 * i)) & 0xF]);
    return out;
}

}  // namespace

void Format(const GUID& g, WCHAR* out) {
    out = PutHex(out, g.Data1, 8);
    *out++ = '-';
    out = PutHex(out, g.Data2, 4);
    *out++ = '-';
    out = PutHex(out, g.Data3, 4);
    *out++ = '-';
    for (int i = 0; i < 8; ++i) {
        // Splits Data4 into its groups of two and six bytes.
        if (i == 2) *out++ = '-';
        out = PutHex(out, g.Data4[i], 2);
    }
    *out = 0;
}

bool Parse(const WCHAR* text, size_t maxUnits, GUID* out) {
    if (text == nullptr) {
        memset(out, 0, sizeof(*out));
        return true;
    }
    size_t n = 0;
    while (n < maxUnits && n <= kTextUnits && text[n] != 0) ++n;
    // The scan may reach 37, which exposes a longer text; n == maxUnits means no terminator was
    // seen.
    if (n != kTextUnits || n >= maxUnits) return false;
    for (size_t i = 0; i < kTextUnits; ++i) {
        if (IsDash(i) ? text[i] != '-' : DigitValue(text[i]) < 0) return false;
    }
    GUID g;
    g.Data1 = Hex(text, 0, 8);
    g.Data2 = static_cast<uint16_t>(Hex(text, 9, 4));
    g.Data3 = static_cast<uint16_t>(Hex(text, 14, 4));
    g.Data4[0] = static_cast<uint8_t>(Hex(text, 19, 2));
    g.Data4[1] = static_cast<uint8_t>(Hex(text, 21, 2));
    // Bytes 2 to 7 start at 24, 26 and so on up to 34, past the dash at 23.
    for (size_t i = 2; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(Hex(text, 24 + 2 * (i - 2), 2));
    *out = g;
    return true;
}

bool IsText(const WCHAR* text, size_t maxUnits) {
    GUID ignored;
    return text != nullptr && Parse(text, maxUnits, &ignored);
}

}  // namespace guidtext
