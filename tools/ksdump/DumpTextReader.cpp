#include "DumpTextReader.h"

#include <cstring>

namespace dumptext {

namespace {

const uint32_t kMaxEntryLength = 0xFFFFFFFFu;

bool IsDigit(WCHAR c) { return c >= '0' && c <= '9'; }
bool IsHex(WCHAR c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
unsigned HexValue(WCHAR c) {
    if (IsDigit(c)) return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return static_cast<unsigned>(c - 'a' + 10);
}
// The character column: the byte when it is a blank or printable in the C locale, else '.'.
WCHAR Shown(uint8_t b) { return (b >= 0x20 && b <= 0x7E) ? static_cast<WCHAR>(b) : static_cast<WCHAR>('.'); }

// Reads an unsigned decimal of at most maxDigits digits at t[*pos]; false
// when there is none, it is longer or it passes max.
bool Number(const WCHAR* t, size_t n, size_t* pos, size_t maxDigits, uint64_t max, uint64_t* out) {
    size_t p = *pos;
    uint64_t v = 0;
    size_t digits = 0;
    while (p < n && IsDigit(t[p])) {
        if (++digits > maxDigits) return false;
        v = v * 10 + static_cast<unsigned>(t[p] - '0');
        ++p;
    }
    if (digits == 0 || v > max) return false;
    *pos = p;
    *out = v;
    return true;
}

bool Literal(const WCHAR* t, size_t n, size_t* pos, const char* lit) {
    size_t p = *pos;
    for (; *lit; ++lit, ++p) {
        if (p >= n || t[p] != static_cast<WCHAR>(static_cast<unsigned char>(*lit))) return false;
    }
    *pos = p;
    return true;
}

bool StartsWith(const WCHAR* t, size_t n, const char* lit) {
    size_t p = 0;
    return Literal(t, n, &p, lit);
}

void CopyField(const WCHAR* t, size_t n, WCHAR* out) {
    const size_t k = n < kFieldUnits - 1 ? n : kFieldUnits - 1;
    for (size_t i = 0; i < k; ++i) out[i] = t[i];
    out[k] = 0;
}

// Fixed digits (the dated parts of a file name or the logger's prefix).
bool Digits(const WCHAR* t, size_t n, size_t pos, size_t count, int* out) {
    if (pos + count > n) return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!IsDigit(t[pos + i])) return false;
        v = v * 10 + (t[pos + i] - '0');
    }
    *out = v;
    return true;
}

int SplitFrom(const char* d, size_t len, int part, uint32_t acc, uint32_t* first) {
    if (part == 4) {
        if (len != 0) return 0;
        *first = acc;
        return 1;
    }
    int ways = 0;
    // Longest octets first: the first reading is the greedy one (127001 is 127.0.0.1).
    for (size_t take = 3; take >= 1; --take) {
        if (take > len || (take > 1 && d[0] == '0')) continue;  // %u writes no leading zero
        unsigned v = 0;
        for (size_t i = 0; i < take; ++i) v = v * 10 + static_cast<unsigned>(d[i] - '0');
        if (v > 255) continue;
        uint32_t firstHere = 0;
        const int w = SplitFrom(d + take, len - take, part + 1, acc | v << (8 * part), &firstHere);
        if (w > 0 && ways == 0) *first = firstHere;
        ways += w;
    }
    return ways;
}

}  // namespace

void LineSplitter::Reset() { *this = LineSplitter(); }

void LineSplitter::Unit(WCHAR u, bool* complete) {
    if (u == '\n') {
        if (m_length > 0 && m_line[m_length - 1] == '\r') --m_length;
        m_lineDone = true;
        *complete = true;
        return;
    }
    if (m_length < kMaxLineUnits) {
        m_line[m_length++] = u;
    } else {
        m_tooLong = true;
    }
}

size_t LineSplitter::Take(const uint8_t* data, size_t size, bool* complete) {
    *complete = false;
    if (m_lineDone) {
        m_lineDone = false;
        m_length = 0;
        m_tooLong = false;
    }
    size_t i = 0;
    if (!m_started) {
        // The encoding follows from the first two bytes: a dump starts with CR LF.
        if (!m_haveFirst) {
            if (size == 0) return 0;
            m_first = data[0];
            m_haveFirst = true;
            i = 1;
        }
        if (i >= size) return i;
        m_wide = data[i] == 0;
        m_started = true;
        if (m_wide) {
            m_low = m_first;
            m_haveLow = true;
        } else {
            Unit(m_first, complete);
            if (*complete) return i;
        }
    }
    while (i < size) {
        const uint8_t b = data[i++];
        if (!m_wide) {
            Unit(b, complete);
        } else if (!m_haveLow) {
            m_low = b;
            m_haveLow = true;
            continue;
        } else {
            m_haveLow = false;
            Unit(static_cast<WCHAR>(m_low | b << 8), complete);
        }
        if (*complete) return i;
    }
    return i;
}

bool LineSplitter::Rest() {
    if (m_lineDone) {
        m_lineDone = false;
        m_length = 0;
        m_tooLong = false;
    }
    if (m_haveFirst && !m_started) {
        // A file of one byte.
        m_started = true;
        m_line[m_length++] = m_first;
    }
    return m_length > 0 || m_tooLong;
}

void DumpParser::BeginPart() { m_partStart = true; }

bool DumpParser::Fail(const char* why) {
    m_failed = true;
    m_error = why;
    return false;
}

bool DumpParser::Line(const WCHAR* text, size_t units, Event* out) {
    *out = Event();
    if (m_failed) return false;
    // Every dump line starts behind the prefix's blanks.
    size_t start = 0;
    while (start < units && text[start] == ' ') ++start;
    const WCHAR* t = text + start;
    const size_t n = units - start;
    if (n == 0) return true;
    if (m_partStart) {
        m_partStart = false;
        if (start == 0) return LoggerLine(t, n);
    }
    if (n >= 2 && IsHex(t[0]) && IsHex(t[1]) && (n == 2 || t[2] == ' ')) return HexLine(t, n, out);
    if (IsDigit(t[0])) return EntryLine(t, n, out);
    if (m_inEntries || m_remaining != 0) return Fail("a header line among the entries, or a damaged line");
    return HeaderField(t, n);
}

bool DumpParser::LoggerLine(const WCHAR* t, size_t n) {
    // "2019.11.12 13:45:01.042 (+02:00) [pid] [tid] [SERVICE]: Build ...",
    // with whichever prefix fields the logger had.
    DumpHeader& h = m_header;
    int y, mo, d, hh, mi, ss, ms;
    if (Digits(t, n, 0, 4, &y) && n > 4 && t[4] == '.' && Digits(t, n, 5, 2, &mo) && n > 7 && t[7] == '.' &&
        Digits(t, n, 8, 2, &d) && n > 10 && t[10] == ' ' && Digits(t, n, 11, 2, &hh) && n > 13 && t[13] == ':' &&
        Digits(t, n, 14, 2, &mi) && n > 16 && t[16] == ':' && Digits(t, n, 17, 2, &ss) && n > 19 && t[19] == '.' &&
        Digits(t, n, 20, 3, &ms) && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && hh < 24 && mi < 60 && ss < 61) {
        if (!h.haveLoggerTime) {
            h.haveLoggerTime = true;
            h.year = y, h.month = mo, h.day = d, h.hour = hh, h.minute = mi, h.second = ss, h.millisecond = ms;
        }
    }
    for (size_t i = 0; i + 8 <= n; ++i) {
        int oh, om;
        if (t[i] == '(' && (t[i + 1] == '+' || t[i + 1] == '-') && Digits(t, n, i + 2, 2, &oh) && t[i + 4] == ':' &&
            Digits(t, n, i + 5, 2, &om) && t[i + 7] == ')' && om < 60) {
            if (!h.haveOffset) {
                h.haveOffset = true;
                h.offsetMinutes = (t[i + 1] == '-' ? -1 : 1) * (oh * 60 + om);
            }
            break;
        }
    }
    return true;
}

bool DumpParser::HeaderField(const WCHAR* t, size_t n) {
    DumpHeader& h = m_header;
    size_t p = 0;
    uint64_t a, b, c, d;
    if (Literal(t, n, &p, "START TIME: ")) {
        if (Number(t, n, &p, 5, 65535, &a) && Literal(t, n, &p, ":") && Number(t, n, &p, 5, 65535, &b) &&
            Literal(t, n, &p, ":") && Number(t, n, &p, 5, 65535, &c) && Literal(t, n, &p, ".") &&
            Number(t, n, &p, 5, 65535, &d) && p == n && a < 24 && b < 60 && c < 61 && d < 1000) {
            h.haveStart = true;
            h.startHour = static_cast<unsigned>(a), h.startMinute = static_cast<unsigned>(b);
            h.startSecond = static_cast<unsigned>(c), h.startMillisecond = static_cast<unsigned>(d);
            return true;
        }
        return Fail("a damaged START TIME line");
    }
    p = 0;
    if (Literal(t, n, &p, "CONNECTION HANDLE: ")) {
        // "%#p": 0X or 0x and hex digits (MSVC's runtime writes upper-case digits).
        if (!Literal(t, n, &p, "0X") && !Literal(t, n, &p, "0x") && !(n - p == 1 && t[p] == '0'))
            return Fail("a damaged CONNECTION HANDLE line");
        uint64_t v = 0;
        size_t digits = 0;
        for (; p < n && IsHex(t[p]) && digits < 16; ++p, ++digits) v = v << 4 | HexValue(t[p]);
        if (p != n || digits == 0 || v > 0xFFFFFFFFull) return Fail("a damaged CONNECTION HANDLE line");
        h.haveHandle = true;
        h.handle = static_cast<uint32_t>(v);
        return true;
    }
    const bool local = StartsWith(t, n, "LOCAL POINT: ");
    const bool remote = StartsWith(t, n, "REMOTE POINT: ");
    if (local || remote) {
        p = local ? 13 : 14;
        char* digitsOut = local ? h.localDigits : h.remoteDigits;
        size_t k = 0;
        while (p < n && IsDigit(t[p]) && k < 12) digitsOut[k++] = static_cast<char>(t[p++]);
        digitsOut[k] = 0;
        if (k < 4 || !Literal(t, n, &p, ":") || !Number(t, n, &p, 5, 65535, &a) || p != n)
            return Fail(local ? "a damaged LOCAL POINT line" : "a damaged REMOTE POINT line");
        (local ? h.haveLocal : h.haveRemote) = true;
        (local ? h.localPort : h.remotePort) = static_cast<unsigned>(a);
        return true;
    }
    p = 0;
    if (Literal(t, n, &p, "SESSION ID: ")) {
        if (!Number(t, n, &p, 10, 0xFFFFFFFFull, &a) || p != n) return Fail("a damaged SESSION ID line");
        h.haveSession = true;
        h.sessionId = static_cast<uint32_t>(a);
        return true;
    }
    struct Text {
        const char* label;
        size_t length;
        WCHAR* field;
    } texts[] = {
        {"SESSION PIPE NAME: ", 19, h.pipeName},
        {"USER: ", 6, h.user},
        {"COMPUTER: ", 10, h.computer},
    };
    for (const Text& f : texts) {
        if (StartsWith(t, n, f.label)) {
            CopyField(t + f.length, n - f.length, f.field);
            return true;
        }
    }
    return Fail("not a line of a network data dump");
}

bool DumpParser::HexLine(const WCHAR* t, size_t n, Event* out) {
    // n x "XX ", three blanks for each missing byte, three blanks, n characters.
    if (n < 52 || n > 51 + kBytesPerLine) return Fail("a damaged hex line");
    const size_t count = n - 51;
    if (m_remaining == 0) return Fail("a hex line outside a data entry");
    const size_t expected = m_remaining < kBytesPerLine ? m_remaining : kBytesPerLine;
    if (count != expected) return Fail("a hex line of another length than its entry leaves");
    for (size_t i = 0; i < count; ++i) {
        const WCHAR* pair = t + 3 * i;
        if (!IsHex(pair[0]) || !IsHex(pair[1]) || pair[2] != ' ') return Fail("a damaged hex line");
        out->bytes[i] = static_cast<uint8_t>(HexValue(pair[0]) << 4 | HexValue(pair[1]));
    }
    for (size_t i = 3 * count; i < 51; ++i) {
        if (t[i] != ' ') return Fail("a damaged hex line");
    }
    for (size_t i = 0; i < count; ++i) {
        if (t[51 + i] != Shown(out->bytes[i])) return Fail("a hex line whose characters differ from its bytes");
    }
    out->kind = Event::Kind::kBytes;
    out->count = count;
    m_remaining -= static_cast<uint32_t>(count);
    return true;
}

bool DumpParser::EntryLine(const WCHAR* t, size_t n, Event* out) {
    // "%-30s%s": "%llu.%09u" left in 30 columns, then the entry's text.
    size_t p = 0;
    uint64_t seconds, nanos;
    const size_t before = 0;
    if (!Number(t, n, &p, 19, 0xFFFFFFFFFFFFFFFFull, &seconds) || !Literal(t, n, &p, ".")) {
        return Fail("a damaged entry line");
    }
    const size_t fraction = p;
    if (!Number(t, n, &p, 10, 9999999999ull, &nanos) || p - fraction < 9) return Fail("a damaged entry line");
    const size_t timeEnd = p;
    while (p < n && t[p] == ' ') ++p;
    if (p == timeEnd && timeEnd - before < 30) return Fail("a damaged entry line");
    if (m_remaining != 0) return Fail("the data entry before this line is cut short");
    if (seconds > 0xFFFFFFFFFFFFFFFFull / 1000000000ull - 10) return Fail("a damaged entry line");
    out->at.seconds = seconds + nanos / 1000000000ull;
    out->at.nanoseconds = static_cast<uint32_t>(nanos % 1000000000ull);
    uint64_t a, b;
    const size_t textStart = p;
    if (Literal(t, n, &p, "WRITE\t") || (p = textStart, Literal(t, n, &p, "READ\t"))) {
        const bool write = t[textStart] == 'W';
        if (!Number(t, n, &p, 10, kMaxEntryLength, &a) || !Literal(t, n, &p, " bytes") || p != n)
            return Fail("a damaged data entry line");
        out->kind = Event::Kind::kEntry;
        out->direction = write ? 0 : 1;
        out->length = static_cast<uint32_t>(a);
        m_remaining = m_entryLength = out->length;
    } else if (p = textStart, Literal(t, n, &p, "CONNECTION CLOSED") && p == n) {
        out->kind = Event::Kind::kClosed;
    } else if (p = textStart, Literal(t, n, &p, "NOT DUMPED\t")) {
        if (!Number(t, n, &p, 10, 0xFFFFFFFFull, &a) || !Literal(t, n, &p, " entries, ") ||
            !Number(t, n, &p, 20, 0xFFFFFFFFFFFFFFFFull, &b) || !Literal(t, n, &p, " bytes") || p != n)
            return Fail("a damaged NOT DUMPED line");
        out->kind = Event::Kind::kSkipped;
        out->skippedEntries = static_cast<uint32_t>(a);
        out->skippedBytes = b;
    } else {
        return Fail("an entry line of no known kind");
    }
    m_inEntries = true;
    ++m_entries;
    return true;
}

bool DumpParser::Finish() {
    if (m_failed) return false;
    if (m_remaining != 0) return Fail("the file ends inside a data entry");
    return true;
}

int SplitOctets(const char* digits, uint32_t* address) {
    size_t len = 0;
    while (len < 13 && digits[len] >= '0' && digits[len] <= '9') ++len;
    if (len < 4 || len > 12 || digits[len] != 0) return 0;
    *address = 0;
    return SplitFrom(digits, len, 0, 0, address);
}

NameInfo ParseFileName(const WCHAR* name, size_t units) {
    NameInfo info;
    size_t end = units;
    // ".txt", or "(NN).txt" of a rotated predecessor.
    if (end >= 4 && name[end - 4] == '.' && (name[end - 3] | 0x20) == 't' && (name[end - 2] | 0x20) == 'x' &&
        (name[end - 1] | 0x20) == 't') {
        end -= 4;
        int rotation = 0;
        if (end >= 4 && name[end - 1] == ')' && name[end - 4] == '(' && Digits(name, units, end - 3, 2, &rotation)) {
            info.rotation = rotation;
            end -= 4;
        }
    }
    info.baseUnits = end;
    // "_YYYY-MM-DD-hhmmss" at the end.
    if (end >= 18 && name[end - 18] == '_') {
        const size_t s = end - 17;
        int y, mo, d, hh, mi, ss;
        if (Digits(name, units, s, 4, &y) && name[s + 4] == '-' && Digits(name, units, s + 5, 2, &mo) &&
            name[s + 7] == '-' && Digits(name, units, s + 8, 2, &d) && name[s + 10] == '-' &&
            Digits(name, units, s + 11, 2, &hh) && Digits(name, units, s + 13, 2, &mi) &&
            Digits(name, units, s + 15, 2, &ss) && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && hh < 24 && mi < 60 &&
            ss < 61) {
            info.haveTime = true;
            info.year = y, info.month = mo, info.day = d, info.hour = hh, info.minute = mi, info.second = ss;
        }
    }
    if (StartsWith(name, units, "ts_")) info.tunnel = true;
    // "tcp_" 12 digits "_" 5 digits "_" 12 digits "_" 5 digits.
    if (StartsWith(name, units, "tcp_") && units >= 4 + 12 + 1 + 5 + 1 + 12 + 1 + 5) {
        size_t p = 4;
        uint32_t addr[2] = {};
        int port[2] = {};
        bool ok = true;
        for (int side = 0; side < 2 && ok; ++side) {
            for (int o = 0; o < 4 && ok; ++o) {
                int v = 0;
                ok = Digits(name, units, p, 3, &v) && v <= 255;
                addr[side] |= static_cast<uint32_t>(v) << (8 * o);
                p += 3;
            }
            ok = ok && name[p] == '_' && Digits(name, units, p + 1, 5, &port[side]) && port[side] <= 65535;
            p += 6;
            if (side == 0) ok = ok && name[p] == '_', ++p;
        }
        if (ok && (p == end || (p < units && name[p] == '-'))) {
            info.tcp = true;
            info.localAddress = addr[0], info.remoteAddress = addr[1];
            info.localPort = static_cast<unsigned>(port[0]), info.remotePort = static_cast<unsigned>(port[1]);
        }
    }
    return info;
}

int64_t DaysFromCivil(int year, int month, int day) {
    // Howard Hinnant's days_from_civil.
    const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (month + 9) % 12;
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace dumptext
