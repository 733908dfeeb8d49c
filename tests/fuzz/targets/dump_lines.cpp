// The data dump's text: each 16-byte piece of the data as its hex line
// (printf's "%02X " a byte, three blanks a missing byte, three blanks, the
// byte itself from 0x20 to 0x7E else '.'), never a unit past the line's
// room, and the same line when only its bytes are written into a line whose
// blanks are in place; elapsed times from counter and clock readings,
// exact to the nanosecond (a 128-bit product here, none in the codec),
// 0 for a reading that went back or a frequency of 0 or below, and their
// "%llu.%09u" text inside its room; the entry texts, the entry line
// ("%-30s%s", cut to its 200 units) and the TCP name part as printf makes
// them, each in a room of exactly its size.
//
// Input: counter start, now, frequency, clock start, now, seconds
// (8 bytes each), nanoseconds, local address, local port, remote address,
// remote port (4 bytes each; the address and ports also give the entry
// texts' numbers), a line's count (1 byte; above 16 the codec takes 16),
// then the data (also read as UTF-16LE units: the two texts of an entry
// line, the first up to 40 units when its first byte is odd).
#include "FuzzInput.h"
#include "datadump/DumpFormat.h"

#include <arpa/inet.h>

#include <string>

using namespace dumpformat;

namespace {

std::u16string Units(const char* text) {
    std::u16string s;
    for (const char* p = text; *p; ++p) s.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return s;
}

std::u16string ModelHexLine(const uint8_t* bytes, size_t count) {
    std::string s;
    char buf[8];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof(buf), "%02X ", bytes[i]);
        s += buf;
    }
    s.append(3 * (kBytesPerLine - count), ' ');
    s += "   ";
    for (size_t i = 0; i < count; ++i) s.push_back(bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.');
    return Units(s.c_str());
}

// One line: the codec's line in a room of exactly its size must be the model's.
std::u16string CheckHexLine(const uint8_t* bytes, size_t count, size_t asked) {
    Exact<BYTE> data(count, bytes);
    Exact<WCHAR> line(kHexLineUnits);
    for (size_t i = 0; i < kHexLineUnits; ++i) line.get()[i] = u'#';
    const size_t n = HexLine(data.get(), asked, line.get());
    FUZZ_CHECK(n <= kHexLineUnits);
    const std::u16string want = ModelHexLine(bytes, count);
    FUZZ_CHECK(n == want.size());
    FUZZ_CHECK(std::u16string(line.get(), n) == want);
    for (size_t i = n; i < kHexLineUnits; ++i) FUZZ_CHECK(line.get()[i] == u'#');
    return want;
}

void CheckHexLines(const uint8_t* bytes, size_t size, uint8_t asked) {
    // A full line as the dump reuses it: the line before's blanks, only the bytes rewritten.
    Exact<WCHAR> reused(kHexLineUnits);
    {
        const BYTE zeros[kBytesPerLine] = {};
        const size_t n = HexLine(zeros, kBytesPerLine, reused.get());
        FUZZ_CHECK(n == kHexLineUnits);
    }
    for (size_t at = 0; at < size; at += kBytesPerLine) {
        const size_t count = size - at < kBytesPerLine ? size - at : kBytesPerLine;
        const std::u16string want = CheckHexLine(bytes + at, count, count);
        if (count == kBytesPerLine) {
            Exact<BYTE> data(count, bytes + at);
            FullHexLineBytes(data.get(), reused.get());
            FUZZ_CHECK(std::u16string(reused.get(), kHexLineUnits) == want);
        }
    }
    // More than 16 asked of a line: 16 read, not a byte more.
    if (size >= kBytesPerLine && asked > kBytesPerLine) CheckHexLine(bytes, kBytesPerLine, asked);
}

void CheckText(const Elapsed& e) {
    Exact<WCHAR> out(kShortTextUnits);
    for (size_t i = 0; i < kShortTextUnits; ++i) out.get()[i] = u'#';
    const size_t n = FormatElapsed(e, out.get());
    char want[64];
    const int w = std::snprintf(want, sizeof(want), "%llu.%09u", static_cast<unsigned long long>(e.seconds),
                                static_cast<unsigned>(e.nanoseconds));
    FUZZ_CHECK(w > 0 && static_cast<size_t>(w) < kShortTextUnits);
    FUZZ_CHECK(n == static_cast<size_t>(w));
    FUZZ_CHECK(std::u16string(out.get(), n) == Units(want));
    FUZZ_CHECK(out.get()[n] == 0);
    // The entry line of that time and a data entry's text, as the dump writes it.
    WCHAR text[kShortTextUnits];
    const size_t textUnits = DataEntryText(0, 4096, text);
    Exact<WCHAR> line(kEntryLineUnits);
    const size_t lineUnits = EntryLine(out.get(), text, line.get());
    char wantLine[kEntryLineUnits];
    std::snprintf(wantLine, sizeof(wantLine), "%-30s%s", want, "WRITE\t4096 bytes");
    FUZZ_CHECK(textUnits == std::strlen("WRITE\t4096 bytes"));
    FUZZ_CHECK(std::u16string(line.get(), lineUnits) == Units(wantLine));
}

// A text into a room of exactly its size, pre-filled: the printf text, terminated, nothing past it.
template <typename Format>
void CheckEntryText(size_t room, const char* want, Format format) {
    Exact<WCHAR> out(room);
    for (size_t i = 0; i < room; ++i) out.get()[i] = u'#';
    const size_t n = format(out.get());
    FUZZ_CHECK(std::strlen(want) < room);
    FUZZ_CHECK(n == std::strlen(want));
    FUZZ_CHECK(std::u16string(out.get(), n) == Units(want));
    FUZZ_CHECK(out.get()[n] == 0);
}

void CheckEntryTexts(DWORD direction, DWORD length, DWORD entries, uint64_t bytes) {
    char want[128];
    std::snprintf(want, sizeof(want), "%s\t%u bytes", direction == 0 ? "WRITE" : "READ", static_cast<unsigned>(length));
    CheckEntryText(kShortTextUnits, want, [&](WCHAR* out) { return DataEntryText(direction, length, out); });
    std::snprintf(want, sizeof(want), "NOT DUMPED\t%u entries, %llu bytes", static_cast<unsigned>(entries),
                  static_cast<unsigned long long>(bytes));
    CheckEntryText(kSkippedTextUnits, want, [&](WCHAR* out) { return SkippedEntryText(entries, bytes, out); });
}

// "%-30s%s" of any two texts, cut to the line's room with its zero.
void CheckEntryLine(const uint8_t* bytes, size_t size) {
    std::u16string elapsed, text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0) break;
        (i < 2 * 40 && (bytes[0] & 1) ? elapsed : text).push_back(unit);
    }
    std::u16string want = elapsed;
    if (want.size() < 30) want.append(30 - want.size(), u' ');
    want += text;
    if (want.size() > kEntryLineUnits - 1) want.resize(kEntryLineUnits - 1);
    Exact<WCHAR> e(elapsed.size() + 1, elapsed.c_str()), t(text.size() + 1, text.c_str());
    Exact<WCHAR> out(kEntryLineUnits);
    const size_t n = EntryLine(e.get(), t.get(), out.get());
    FUZZ_CHECK(n == want.size());
    FUZZ_CHECK(std::u16string(out.get(), n) == want);
    FUZZ_CHECK(out.get()[n] == 0);
}

void CheckElapsed(const Elapsed& got, unsigned __int128 nanos) {
    FUZZ_CHECK(got.seconds == static_cast<uint64_t>(nanos / 1000000000u));
    FUZZ_CHECK(got.nanoseconds == static_cast<DWORD>(nanos % 1000000000u));
    CheckText(got);
}

void CheckCounter(int64_t start, int64_t now, int64_t frequency) {
    const __int128 ticks = static_cast<__int128>(now) - start;
    unsigned __int128 nanos = 0;
    if (frequency > 0 && ticks > 0)
        nanos = static_cast<unsigned __int128>(ticks) * 1000000000u / static_cast<unsigned __int128>(frequency);
    CheckElapsed(FromCounter(start, now, frequency), nanos);
}

void CheckFileTimes(uint64_t start, uint64_t now) {
    const unsigned __int128 nanos = now > start ? static_cast<unsigned __int128>(now - start) * 100u : 0;
    CheckElapsed(FromFileTimes(start, now), nanos);
}

void CheckTcpName(DWORD la, DWORD lp, DWORD ra, DWORD rp) {
    Exact<WCHAR> out(kTcpNameUnits);
    for (size_t i = 0; i < kTcpNameUnits; ++i) out.get()[i] = u'#';
    const size_t n = TcpNamePart(la, lp, ra, rp, out.get());
    const uint32_t l = ntohl(la), r = ntohl(ra);
    char want[kTcpNameUnits * 2];
    const int w = std::snprintf(want, sizeof(want), "tcp_%.3u%.3u%.3u%.3u_%.5u_%.3u%.3u%.3u%.3u_%.5u", l >> 24,
                                l >> 16 & 0xFF, l >> 8 & 0xFF, l & 0xFF, ntohs(static_cast<uint16_t>(lp)), r >> 24,
                                r >> 16 & 0xFF, r >> 8 & 0xFF, r & 0xFF, ntohs(static_cast<uint16_t>(rp)));
    FUZZ_CHECK(w > 0 && static_cast<size_t>(w) < kTcpNameUnits);
    FUZZ_CHECK(n == static_cast<size_t>(w));
    FUZZ_CHECK(std::u16string(out.get(), n) == Units(want));
    FUZZ_CHECK(out.get()[n] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int64_t counterStart = static_cast<int64_t>(in.Qword());
    const int64_t counterNow = static_cast<int64_t>(in.Qword());
    const int64_t frequency = static_cast<int64_t>(in.Qword());
    const uint64_t clockStart = in.Qword();
    const uint64_t clockNow = in.Qword();
    Elapsed any;
    any.seconds = in.Qword();
    any.nanoseconds = in.Dword();
    const DWORD la = in.Dword(), lp = in.Dword(), ra = in.Dword(), rp = in.Dword();
    const uint8_t asked = in.Byte();
    size_t n = 0;
    const uint8_t* bytes = in.Rest(&n);

    CheckHexLines(bytes, n, asked);
    CheckCounter(counterStart, counterNow, frequency);
    CheckFileTimes(clockStart, clockNow);
    CheckText(any);
    CheckTcpName(la, lp, ra, rp);
    CheckEntryTexts(la, lp, ra, clockNow);
    CheckEntryLine(bytes, n);
    return 0;
}
