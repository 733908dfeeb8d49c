#include "datadump/DumpFormat.h"

#include <cstdio>
#include <cstring>

namespace dumpformat {

namespace {

const wchar_t kHexDigits[] = L"0123456789ABCDEF";
const ULONGLONG kNanosPerSecond = 1000000000ull;
const ULONGLONG kFileTimeUnitsPerSecond = 10000000ull;

// isgraph in the C locale, or the blank.
inline wchar_t Shown(BYTE b) { return (b >= 0x20 && b <= 0x7E) ? static_cast<wchar_t>(b) : L'.'; }

// The dump formats gigabytes of text a second: each byte's "XX " (and one
// more blank, so a pair is one 8-byte store) and its character come from a
// table, not from digits and tests per byte.
struct HexTables {
    ULONGLONG pair[256];
    wchar_t shown[256];
    HexTables() {
        for (unsigned b = 0; b < 256; ++b) {
            const wchar_t units[4] = {kHexDigits[b >> 4], kHexDigits[b & 0xF], L' ', L' '};
            std::memcpy(&pair[b], units, sizeof(units));
            shown[b] = Shown(static_cast<BYTE>(b));
        }
    }
};
const HexTables g_tables;

const wchar_t kBlanks[] = L"                                                   ";  // 17 x 3
static_assert(sizeof(kBlanks) / sizeof(wchar_t) - 1 == (kBytesPerLine + 1) * 3, "blanks for 16 missing bytes and the separator");

}  // namespace

void Octets(DWORD networkOrder, unsigned out[4]) {
    DWORD host = ntohl(networkOrder);
    out[0] = (host >> 24) & 0xFF;
    out[1] = (host >> 16) & 0xFF;
    out[2] = (host >> 8) & 0xFF;
    out[3] = host & 0xFF;
}

void FullHexLineBytes(const BYTE* data, wchar_t* line) {
    // Each store writes one blank past its pair: the next pair or the separator's first blank.
    for (size_t i = 0; i < kBytesPerLine; ++i) std::memcpy(line + 3 * i, &g_tables.pair[data[i]], sizeof(ULONGLONG));
    wchar_t* chars = line + kBytesPerLine * 3 + 3;
    for (size_t i = 0; i < kBytesPerLine; ++i) chars[i] = g_tables.shown[data[i]];
}

size_t HexLine(const BYTE* data, size_t count, wchar_t* out) {
    if (count > kBytesPerLine) count = kBytesPerLine;
    wchar_t* p = out;
    // Each store writes one blank past its pair: the next pair or the separator goes there.
    for (size_t i = 0; i < count; ++i, p += 3) std::memcpy(p, &g_tables.pair[data[i]], sizeof(ULONGLONG));
    const size_t blanks = (kBytesPerLine + 1 - count) * 3;  // the missing bytes, then the separator
    std::memcpy(p, kBlanks, blanks * sizeof(wchar_t));
    p += blanks;
    for (size_t i = 0; i < count; ++i) *p++ = g_tables.shown[data[i]];
    return static_cast<size_t>(p - out);
}

Elapsed FromCounter(LONGLONG start, LONGLONG now, LONGLONG frequency) {
    Elapsed e;
    if (frequency <= 0 || now <= start) return e;
    // (now - start) x 10^9 / frequency would overflow after 922 s at 10 MHz:
    // whole seconds first, then the remainder, which is below the frequency.
    ULONGLONG ticks = static_cast<ULONGLONG>(now - start);
    ULONGLONG freq = static_cast<ULONGLONG>(frequency);
    e.seconds = ticks / freq;
    ULONGLONG rest = ticks % freq;
    if (rest <= ~0ull / kNanosPerSecond)
        e.nanoseconds = static_cast<DWORD>(rest * kNanosPerSecond / freq);
    else  // a counter faster than 18 GHz
        e.nanoseconds = static_cast<DWORD>(static_cast<long double>(rest) * kNanosPerSecond / freq);
    if (e.nanoseconds >= kNanosPerSecond) e.nanoseconds = static_cast<DWORD>(kNanosPerSecond - 1);
    return e;
}

Elapsed FromFileTimes(ULONGLONG start, ULONGLONG now) {
    Elapsed e;
    if (now <= start) return e;
    ULONGLONG units = now - start;
    e.seconds = units / kFileTimeUnitsPerSecond;
    e.nanoseconds = static_cast<DWORD>((units % kFileTimeUnitsPerSecond) * 100);
    return e;
}

size_t FormatElapsed(const Elapsed& elapsed, wchar_t* out) {
    int n = _snwprintf(out, kShortTextUnits - 1, L"%I64u.%09u", elapsed.seconds, elapsed.nanoseconds);
    out[kShortTextUnits - 1] = 0;
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    return static_cast<size_t>(n);
}

void TcpNamePart(DWORD localAddress, DWORD localPort, DWORD remoteAddress, DWORD remotePort, wchar_t* out) {
    unsigned l[4], r[4];
    Octets(localAddress, l);
    Octets(remoteAddress, r);
    _snwprintf(out, 63, L"tcp_%.3u%.3u%.3u%.3u_%.5u_%.3u%.3u%.3u%.3u_%.5u", l[0], l[1], l[2], l[3],
               static_cast<unsigned>(ntohs(static_cast<u_short>(localPort))), r[0], r[1], r[2], r[3],
               static_cast<unsigned>(ntohs(static_cast<u_short>(remotePort))));
    out[63] = 0;
}

}  // namespace dumpformat
