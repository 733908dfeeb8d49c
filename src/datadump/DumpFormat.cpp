#include "datadump/DumpFormat.h"

#include <cstring>

namespace dumpformat {

namespace {

const WCHAR kHexDigits[] = KS_UTF16("0123456789ABCDEF");
const uint64_t kNanosPerSecond = 1000000000ull;
const uint64_t kFileTimeUnitsPerSecond = 10000000ull;

// isgraph in the C locale, or the blank.
inline WCHAR Shown(BYTE b) { return (b >= 0x20 && b <= 0x7E) ? static_cast<WCHAR>(b) : KS_UTF16('.'); }

// The dump formats gigabytes of text a second: each byte's "XX " (and one
// more blank, so a pair is one 8-byte store) and its character come from a
// table, not from digits and tests per byte.
struct HexTables {
    uint64_t pair[256];
    WCHAR shown[256];
    HexTables() {
        for (unsigned b = 0; b < 256; ++b) {
            const WCHAR units[4] = {kHexDigits[b >> 4], kHexDigits[b & 0xF], KS_UTF16(' '), KS_UTF16(' ')};
            std::memcpy(&pair[b], units, sizeof(units));
            shown[b] = Shown(static_cast<BYTE>(b));
        }
    }
};
const HexTables g_tables;

const WCHAR kBlanks[] = KS_UTF16("                                                   ");  // 17 x 3
static_assert(sizeof(kBlanks) / sizeof(WCHAR) - 1 == (kBytesPerLine + 1) * 3, "blanks for 16 missing bytes and the separator");

// floor(a x b / m) for a < m, without a 128-bit product: binary long
// division over the bits of b, the remainder kept below m (< 2^63).
uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t m) {
    uint64_t q = 0, r = 0;
    for (int bit = 63; bit >= 0; --bit) {
        q <<= 1;
        r <<= 1;
        if (r >= m) {
            r -= m;
            q |= 1;
        }
        if ((b >> bit) & 1) {
            r += a;
            if (r >= m) {
                r -= m;
                ++q;
            }
        }
    }
    return q;
}

// A text built into a room, cut to what it holds with the terminating zero
// (as _snwprintf into room - 1 units and a zero in the last one).
class Text {
public:
    Text(WCHAR* out, size_t room) : m_out(out), m_last(room - 1) { m_out[0] = 0; }
    Text& Unit(WCHAR c) {
        if (m_n < m_last) m_out[m_n++] = c;
        return *this;
    }
    Text& Units(const WCHAR* s) {
        while (*s) Unit(*s++);
        return *this;
    }
    // Never a unit past its field, zero or not.
    Text& Field(const FieldText& f) {
        for (size_t i = 0; i < f.units && f.text[i]; ++i) Unit(f.text[i]);
        return *this;
    }
    // v in decimal, zero-padded to at least minDigits.
    Text& Decimal(uint64_t v, size_t minDigits = 1) {
        WCHAR digits[20];
        size_t n = 0;
        do {
            digits[n++] = static_cast<WCHAR>(KS_UTF16('0') + v % 10);
            v /= 10;
        } while (v);
        for (size_t i = n; i < minDigits; ++i) Unit(KS_UTF16('0'));
        while (n) Unit(digits[--n]);
        return *this;
    }
    // v as "0X" and eight upper-case hex digits, as the C run time's "%#p" gives a 32-bit pointer.
    Text& Pointer(DWORD v) {
        Units(KS_UTF16("0X"));
        for (int shift = 28; shift >= 0; shift -= 4) Unit(kHexDigits[v >> shift & 0xF]);
        return *this;
    }
    size_t Length() const { return m_n; }
    // Terminates the text; answers its length.
    size_t End() {
        m_out[m_n] = 0;
        return m_n;
    }

private:
    WCHAR* m_out;
    size_t m_last;
    size_t m_n = 0;
};

// "%u%u%u%u:%u": an address's octets in their written order without separators, then its port.
Text& Point(Text& line, DWORD address, DWORD port) {
    unsigned o[4];
    Octets(address, o);
    for (unsigned v : o) line.Decimal(v);
    return line.Unit(KS_UTF16(':')).Decimal(Port(port));
}

bool HasSessionLines(const HeaderFacts& f) { return !f.tcp && f.sessionKnown && f.sessionId != kNoSession; }

}  // namespace

void Octets(DWORD networkOrder, unsigned out[4]) {
    // Network order is the order of the bytes in memory (little-endian x86): the first octet is the low byte.
    out[0] = networkOrder & 0xFF;
    out[1] = (networkOrder >> 8) & 0xFF;
    out[2] = (networkOrder >> 16) & 0xFF;
    out[3] = (networkOrder >> 24) & 0xFF;
}

unsigned Port(DWORD networkOrder) { return (networkOrder & 0xFF) << 8 | (networkOrder >> 8 & 0xFF); }

void FullHexLineBytes(const BYTE* data, WCHAR* line) {
    // Each store writes one blank past its pair: the next pair or the separator's first blank.
    for (size_t i = 0; i < kBytesPerLine; ++i) std::memcpy(line + 3 * i, &g_tables.pair[data[i]], sizeof(uint64_t));
    WCHAR* chars = line + kBytesPerLine * 3 + 3;
    for (size_t i = 0; i < kBytesPerLine; ++i) chars[i] = g_tables.shown[data[i]];
}

size_t HexLine(const BYTE* data, size_t count, WCHAR* out) {
    if (count > kBytesPerLine) count = kBytesPerLine;
    WCHAR* p = out;
    // Each store writes one blank past its pair: the next pair or the separator goes there.
    for (size_t i = 0; i < count; ++i, p += 3) std::memcpy(p, &g_tables.pair[data[i]], sizeof(uint64_t));
    const size_t blanks = (kBytesPerLine + 1 - count) * 3;  // the missing bytes, then the separator
    std::memcpy(p, kBlanks, blanks * sizeof(WCHAR));
    p += blanks;
    for (size_t i = 0; i < count; ++i) *p++ = g_tables.shown[data[i]];
    return static_cast<size_t>(p - out);
}

Elapsed FromCounter(int64_t start, int64_t now, int64_t frequency) {
    Elapsed e;
    if (frequency <= 0 || now <= start) return e;
    // (now - start) x 10^9 / frequency would overflow after 922 s at 10 MHz:
    // whole seconds first, then the remainder, which is below the frequency.
    // The span itself may pass INT64_MAX (readings of both signs): unsigned.
    const uint64_t ticks = static_cast<uint64_t>(now) - static_cast<uint64_t>(start);
    const uint64_t freq = static_cast<uint64_t>(frequency);
    e.seconds = ticks / freq;
    const uint64_t rest = ticks % freq;
    if (rest <= ~0ull / kNanosPerSecond)
        e.nanoseconds = static_cast<DWORD>(rest * kNanosPerSecond / freq);
    else  // a counter faster than 18 GHz
        e.nanoseconds = static_cast<DWORD>(MulDiv(rest, kNanosPerSecond, freq));
    return e;
}

Elapsed FromFileTimes(uint64_t start, uint64_t now) {
    Elapsed e;
    if (now <= start) return e;
    const uint64_t units = now - start;
    e.seconds = units / kFileTimeUnitsPerSecond;
    e.nanoseconds = static_cast<DWORD>((units % kFileTimeUnitsPerSecond) * 100);
    return e;
}

size_t FormatElapsed(const Elapsed& elapsed, WCHAR* out) {
    // At most 20 + 1 + 10 units: far inside the room.
    static_assert(20 + 1 + 10 < kShortTextUnits, "an elapsed time fits its room");
    return Text(out, kShortTextUnits).Decimal(elapsed.seconds).Unit(KS_UTF16('.')).Decimal(elapsed.nanoseconds, 9).End();
}

size_t DataEntryText(DWORD direction, DWORD length, WCHAR* out) {
    return Text(out, kShortTextUnits)
        .Units(direction == 0 ? KS_UTF16("WRITE") : KS_UTF16("READ"))
        .Unit(KS_UTF16('\t'))
        .Decimal(length)
        .Units(KS_UTF16(" bytes"))
        .End();
}

size_t SkippedEntryText(DWORD entries, uint64_t bytes, WCHAR* out) {
    return Text(out, kSkippedTextUnits)
        .Units(KS_UTF16("NOT DUMPED\t"))
        .Decimal(entries)
        .Units(KS_UTF16(" entries, "))
        .Decimal(bytes)
        .Units(KS_UTF16(" bytes"))
        .End();
}

size_t EntryLine(const WCHAR* elapsed, const WCHAR* text, WCHAR* out) {
    Text line(out, kEntryLineUnits);
    line.Units(elapsed);
    while (line.Length() < 30) line.Unit(KS_UTF16(' '));
    return line.Units(text).End();
}

size_t TcpNamePart(DWORD localAddress, DWORD localPort, DWORD remoteAddress, DWORD remotePort, WCHAR* out) {
    // 4 + 4 x 3 + 1 + 5 + 1 + 4 x 3 + 1 + 5 units: octets below 1000, ports below 100000.
    static_assert(41 < kTcpNameUnits, "a TCP name part fits its room");
    unsigned l[4], r[4];
    Octets(localAddress, l);
    Octets(remoteAddress, r);
    Text name(out, kTcpNameUnits);
    name.Units(KS_UTF16("tcp_"));
    for (unsigned o : l) name.Decimal(o, 3);
    name.Unit(KS_UTF16('_')).Decimal(Port(localPort), 5).Unit(KS_UTF16('_'));
    for (unsigned o : r) name.Decimal(o, 3);
    return name.Unit(KS_UTF16('_')).Decimal(Port(remotePort), 5).End();
}

size_t HeaderLineCount(const HeaderFacts& facts) {
    if (facts.tcp) return 4;
    return HasSessionLines(facts) ? 6 : 2;
}

size_t HeaderLine(const HeaderFacts& f, size_t index, WCHAR* out) {
    Text line(out, kHeaderLineUnits);
    if (index >= HeaderLineCount(f)) return line.End();
    switch (index) {
    case 0:
        line.Units(KS_UTF16("START TIME: ")).Decimal(f.start.wHour).Unit(KS_UTF16(':')).Decimal(f.start.wMinute);
        line.Unit(KS_UTF16(':')).Decimal(f.start.wSecond).Unit(KS_UTF16('.')).Decimal(f.start.wMilliseconds);
        break;
    case 1:
        line.Units(KS_UTF16("CONNECTION HANDLE: ")).Pointer(f.handle);
        break;
    default:
        if (f.tcp) {
            const bool local = index == 2;
            line.Units(local ? KS_UTF16("LOCAL POINT: ") : KS_UTF16("REMOTE POINT: "));
            if (!f.addressesKnown)
                Point(line, 0, 0);
            else if (local)
                Point(line, f.localAddress, f.localPort);
            else
                Point(line, f.remoteAddress, f.remotePort);
        } else if (index == 2) {
            line.Units(KS_UTF16("SESSION ID: ")).Decimal(f.sessionId);
        } else if (index == 3) {
            line.Units(KS_UTF16("SESSION PIPE NAME: ")).Field(f.pipeName);
        } else if (index == 4) {
            line.Units(KS_UTF16("USER: ")).Field(f.user);
        } else {
            line.Units(KS_UTF16("COMPUTER: ")).Field(f.computer);
        }
        break;
    }
    return line.End();
}

size_t NamePart(const HeaderFacts& facts, WCHAR* out) {
    static_assert(kNamePartUnits >= kTcpNameUnits, "room for a TCP name part");
    if (facts.tcp && facts.addressesKnown)
        return TcpNamePart(facts.localAddress, facts.localPort, facts.remoteAddress, facts.remotePort, out);
    Text name(out, kNamePartUnits);
    name.Units(facts.tcp ? KS_UTF16("tcp_") : KS_UTF16("ts_"));
    if (facts.uuid.units != 0 && facts.uuid.text[0] != 0)
        name.Field(facts.uuid);
    else
        name.Pointer(facts.handle);
    return name.End();
}

}  // namespace dumpformat
