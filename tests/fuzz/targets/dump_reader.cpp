// ksdump's reader of dump files (tools/ksdump/DumpTextReader): any bytes, in
// pieces of any size, are split into lines and read without a unit past a
// piece or a line; an entry never yields more bytes than its line announced,
// bytes come only inside a data entry, a new entry or the end comes only once
// the last one is complete (else a failure), and nothing is read after a
// failure; header texts stay terminated inside their room; the address digits
// split into octets that print back as those digits; a file name's points and
// time are what the name says. In the second mode the input's bytes are
// written as a dump here (printf's formats, blanks of a prefix width, entries
// of random sizes and directions, in UTF-16LE or 8-bit text) and must read
// back exactly; that dump cut at any byte reads back a prefix of them, or
// fails at its end.
//
// Input: mode (1 byte: bit 0 the writing mode, bit 1 8-bit text), a seed
// for the piece sizes and entry splits (4 bytes), a prefix width (1 byte),
// a cut (4 bytes, writing mode), then the bytes: the file itself, or the
// data to write.
#include "DumpTextReader.h"
#include "FuzzInput.h"

#include <string>
#include <vector>

using namespace dumptext;

namespace {

struct Seen {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> directions;  // one per byte
    bool failed = false;
    bool finished = false;
};

// Reads the file in pieces, each in a heap block of its own size.
Seen Read(const uint8_t* data, size_t size, uint32_t seed) {
    Seen seen;
    Steps steps(seed);
    LineSplitter splitter;
    DumpParser parser;
    parser.BeginPart();
    uint32_t announced = 0, got = 0, direction = 0;
    bool inEntry = false;
    auto line = [&]() -> bool {
        FUZZ_CHECK(splitter.Length() <= kMaxLineUnits);
        Exact<WCHAR> text(splitter.Length(), splitter.Line());
        Event ev;
        const bool ok = parser.Line(text.get(), text.size(), &ev);
        if (!ok) {
            FUZZ_CHECK(ev.kind == Event::Kind::kNothing);
            FUZZ_CHECK(parser.Error()[0] != 0);
            // Nothing is taken after a failure.
            Event again;
            FUZZ_CHECK(!parser.Line(text.get(), text.size(), &again));
            return false;
        }
        switch (ev.kind) {
        case Event::Kind::kEntry:
            FUZZ_CHECK(!inEntry || got == announced);
            FUZZ_CHECK(ev.direction <= 1 && ev.at.nanoseconds < 1000000000u);
            announced = ev.length, got = 0, direction = ev.direction;
            inEntry = true;
            break;
        case Event::Kind::kBytes:
            FUZZ_CHECK(inEntry && ev.count >= 1 && ev.count <= kBytesPerLine);
            got += static_cast<uint32_t>(ev.count);
            FUZZ_CHECK(got <= announced);
            FUZZ_CHECK(parser.Pending() == announced - got);
            for (size_t i = 0; i < ev.count; ++i) {
                seen.bytes.push_back(ev.bytes[i]);
                seen.directions.push_back(direction);
            }
            break;
        case Event::Kind::kClosed:
        case Event::Kind::kSkipped:
            FUZZ_CHECK(!inEntry || got == announced);
            FUZZ_CHECK(ev.at.nanoseconds < 1000000000u);
            break;
        case Event::Kind::kNothing:
            break;
        }
        return true;
    };
    size_t pos = 0;
    while (pos < size) {
        const size_t want = steps.Next(steps.Next(2) == 1 ? 7 : 300);
        const size_t n = want < size - pos ? want : size - pos;
        Exact<uint8_t> piece(n, data + pos);
        size_t used = 0;
        while (used < n) {
            bool complete = false;
            const size_t took = splitter.Take(piece.get() + used, n - used, &complete);
            FUZZ_CHECK(took <= n - used);
            FUZZ_CHECK(took > 0 || complete);
            used += took;
            if (complete && !line()) {
                seen.failed = true;
                return seen;
            }
        }
        pos += n;
    }
    if (!splitter.OddEnd() && splitter.Rest() && !line()) {
        seen.failed = true;
        return seen;
    }
    seen.finished = parser.Finish();
    FUZZ_CHECK(seen.finished == (!inEntry || got == announced));
    seen.failed = !seen.finished;

    const DumpHeader& h = parser.Header();
    for (const WCHAR* field : {h.pipeName, h.user, h.computer}) {
        bool terminated = false;
        for (size_t i = 0; i < kFieldUnits; ++i) terminated = terminated || field[i] == 0;
        FUZZ_CHECK(terminated);
    }
    for (const char* digits : {h.localDigits, h.remoteDigits}) {
        uint32_t address = 0;
        const int ways = SplitOctets(digits, &address);
        FUZZ_CHECK(ways >= 0);
        if (ways > 0) {
            char back[16];
            std::snprintf(back, sizeof back, "%u%u%u%u", address & 255, address >> 8 & 255, address >> 16 & 255,
                          address >> 24);
            FUZZ_CHECK(std::string(back) == digits);
        }
    }
    return seen;
}

void FileName(const uint8_t* data, size_t size) {
    const size_t units = size / 2;
    Exact<WCHAR> name(units);
    for (size_t i = 0; i < units; ++i) name.get()[i] = static_cast<WCHAR>(data[2 * i] | data[2 * i + 1] << 8);
    const NameInfo info = ParseFileName(name.get(), units);
    FUZZ_CHECK(info.baseUnits <= units);
    FUZZ_CHECK(info.rotation >= 0 && info.rotation <= 99);
    if (info.tcp) {
        char text[64];
        const uint32_t l = info.localAddress, r = info.remoteAddress;
        std::snprintf(text, sizeof text, "tcp_%.3u%.3u%.3u%.3u_%.5u_%.3u%.3u%.3u%.3u_%.5u", l & 255, l >> 8 & 255,
                      l >> 16 & 255, l >> 24, info.localPort, r & 255, r >> 8 & 255, r >> 16 & 255, r >> 24,
                      info.remotePort);
        for (size_t i = 0; text[i]; ++i) FUZZ_CHECK(i < units && name.get()[i] == static_cast<WCHAR>(text[i]));
    }
    if (info.haveTime) FUZZ_CHECK(info.month >= 1 && info.month <= 12 && info.day >= 1 && info.hour < 24);
}

// The dump a writer of its own makes of data: entries of random sizes and
// directions, a close at the end.
std::vector<uint8_t> Write(const uint8_t* data, size_t size, uint32_t seed, size_t width, bool narrow,
                           std::vector<uint32_t>* directions) {
    Steps steps(seed);
    std::string text = "\r\n2027.01.03 05:10:44.123 (+01:00) [12] [34] [SERVICE]: Build Jan  3 2027. Wine\r\n";
    const std::string pad(width, ' ');
    auto put = [&](const std::string& line) { text += pad + line + "\r\n"; };
    put("START TIME: 4:10:44.123");
    put("CONNECTION HANDLE: 0X01000001");
    put("LOCAL POINT: 127001:5000");
    put("REMOTE POINT: 1921681100:49152");
    uint64_t ns = 0;
    char buf[128];
    for (size_t pos = 0; pos < size;) {
        const size_t n = steps.Next(steps.Next(3) == 1 ? 40 : 5000);
        const size_t k = n < size - pos ? n : size - pos;
        const uint32_t dir = steps.Next(2) - 1;
        ns += steps.Next(1000000);
        char elapsed[64];
        std::snprintf(elapsed, sizeof elapsed, "%llu.%09u", static_cast<unsigned long long>(ns / 1000000000u),
                      static_cast<unsigned>(ns % 1000000000u));
        put("");
        std::snprintf(buf, sizeof buf, "%-30s%s\t%u bytes", elapsed, dir ? "READ" : "WRITE", static_cast<unsigned>(k));
        put(buf);
        for (size_t line = 0; line < k; line += 16) {
            const size_t m = k - line < 16 ? k - line : 16;
            std::string hex;
            for (size_t i = 0; i < 16; ++i) {
                if (i < m) {
                    std::snprintf(buf, sizeof buf, "%02X ", data[pos + line + i]);
                    hex += buf;
                } else {
                    hex += "   ";
                }
            }
            hex += "   ";
            for (size_t i = 0; i < m; ++i) {
                const uint8_t b = data[pos + line + i];
                hex += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
            }
            put(hex);
        }
        directions->insert(directions->end(), k, dir);
        pos += k;
    }
    put("");
    put("0.000000001                   CONNECTION CLOSED");
    std::vector<uint8_t> out;
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        if (!narrow) out.push_back(0);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    const uint32_t seed = in.Dword();
    const size_t width = in.Byte() % 80;
    const uint32_t cut = in.Dword();
    size_t n = 0;
    const uint8_t* rest = in.Rest(&n);
    if (!(mode & 1)) {
        Read(rest, n, seed);
        FileName(rest, n);
        return 0;
    }
    if (n > 4096) n = 4096;
    std::vector<uint32_t> directions;
    const std::vector<uint8_t> dump = Write(rest, n, seed, width, (mode & 2) != 0, &directions);
    const Seen whole = Read(dump.data(), dump.size(), seed ^ 0x5A5A5A5Au);
    FUZZ_CHECK(whole.finished && !whole.failed);
    FUZZ_CHECK(whole.bytes.size() == n && std::equal(whole.bytes.begin(), whole.bytes.end(), rest));
    FUZZ_CHECK(whole.directions == directions);
    // Cut anywhere: a prefix of the bytes, in their directions.
    const size_t at = dump.empty() ? 0 : cut % dump.size();
    const Seen part = Read(dump.data(), at, seed);
    FUZZ_CHECK(part.bytes.size() <= n && std::equal(part.bytes.begin(), part.bytes.end(), rest));
    FUZZ_CHECK(std::equal(part.directions.begin(), part.directions.end(), directions.begin()));
    return 0;
}
