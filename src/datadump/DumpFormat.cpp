#include "datadump/DumpFormat.h"

#include <cstdio>

namespace dumpformat {

namespace {

const wchar_t kHexDigits[] = L"0123456789ABCDEF";
const ULONGLONG kNanosPerSecond = 1000000000ull;
const ULONGLONG kFileTimeUnitsPerSecond = 10000000ull;

// isgraph in the C locale, or the blank.
inline wchar_t Shown(BYTE b) { return (b >= 0x20 && b <= 0x7E) ? static_cast<wchar_t>(b) : L'.'; }

}  // namespace

void Octets(DWORD networkOrder, unsigned out[4]) {
    DWORD host = ntohl(networkOrder);
    out[0] = (host >> 24) & 0xFF;
    out[1] = (host >> 16) & 0xFF;
    out[2] = (host >> 8) & 0xFF;
    out[3] = host & 0xFF;
}

size_t HexLine(const BYTE* data, size_t count, wchar_t* out) {
    if (count > kBytesPerLine) count = kBytesPerLine;
    wchar_t* p = out;
    for (size_t i = 0; i < count; ++i) {
        *p++ = kHexDigits[data[i] >> 4];
        *p++ = kHexDigits[data[i] & 0xF];
        *p++ = L' ';
    }
    for (size_t i = count; i < kBytesPerLine + 1; ++i) {  // the missing bytes, then the separator
        *p++ = L' ';
        *p++ = L' ';
        *p++ = L' ';
    }
    for (size_t i = 0; i < count; ++i) *p++ = Shown(data[i]);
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
