// The data dump's header lines and file name part: for any facts (clock,
// handle, addresses and ports, session id, texts of any length, with or
// without a zero inside their field) each line and the name are what a
// plain printf of their formats gives ("%#p" as the C run time prints a
// 32-bit pointer: "0X%08X"), the texts read up to their zero or their
// field's end and never a unit past it, cut to their room with the zero
// inside it and nothing written past it.
//
// Input: the start time (8 words: year, month, weekday, day, hour, minute,
// second, millisecond), handle (4 bytes), kind (1 byte: bit 0 TCP, bit 1
// addresses known, bit 2 session known), local address, local port, remote
// address, remote port, session id (4 bytes each), the field sizes in units
// of the UUID, pipe name, user and computer texts (2 bytes each, modulo
// 1024), then the fields' units (UTF-16LE) one after the other; units
// missing at the end are zero.
#include "FuzzInput.h"
#include "datadump/DumpFormat.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

using namespace dumpformat;

namespace {

const size_t kMaxFieldUnits = 1024;

std::u16string Units(const char* text) {
    std::u16string s;
    for (const char* p = text; *p; ++p) s.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return s;
}

// A field's text: up to its first zero or its end.
std::u16string TextOf(const std::u16string& field) { return field.substr(0, field.find(u'\0')); }

std::u16string Cut(std::u16string s, size_t room) {
    if (s.size() > room - 1) s.resize(room - 1);
    return s;
}

std::u16string Printed(const char* format, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0,
                       unsigned e = 0) {
    char text[256];
    const int n = std::snprintf(text, sizeof(text), format, a, b, c, d, e);
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) < sizeof(text));
    return Units(text);
}

std::u16string PointOf(DWORD address, DWORD port) {
    const uint32_t a = ntohl(address);
    return Printed("%u%u%u%u:", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF) +
           Printed("%u", ntohs(static_cast<uint16_t>(port)));
}

struct Fields {
    std::u16string uuid, pipeName, user, computer;
};

// The header as the formats print it, before the lines are cut.
std::vector<std::u16string> ModelHeader(const HeaderFacts& f, const Fields& t) {
    std::vector<std::u16string> lines;
    lines.push_back(Printed("START TIME: %hu:%hu:%hu.%hu", f.start.wHour, f.start.wMinute, f.start.wSecond,
                            f.start.wMilliseconds));
    lines.push_back(Printed("CONNECTION HANDLE: 0X%08X", f.handle));
    if (f.tcp) {
        lines.push_back(u"LOCAL POINT: " + (f.addressesKnown ? PointOf(f.localAddress, f.localPort) : u"0000:0"));
        lines.push_back(u"REMOTE POINT: " + (f.addressesKnown ? PointOf(f.remoteAddress, f.remotePort) : u"0000:0"));
    } else if (f.sessionKnown && f.sessionId != 0xFFFFFFFFu) {
        lines.push_back(Printed("SESSION ID: %u", f.sessionId));
        lines.push_back(u"SESSION PIPE NAME: " + TextOf(t.pipeName));
        lines.push_back(u"USER: " + TextOf(t.user));
        lines.push_back(u"COMPUTER: " + TextOf(t.computer));
    }
    return lines;
}

std::u16string ModelName(const HeaderFacts& f, const Fields& t) {
    const char* kind = f.tcp ? "tcp_" : "ts_";
    if (f.tcp && f.addressesKnown) {
        const uint32_t l = ntohl(f.localAddress), r = ntohl(f.remoteAddress);
        char name[128];
        std::snprintf(name, sizeof(name), "tcp_%.3u%.3u%.3u%.3u_%.5u_%.3u%.3u%.3u%.3u_%.5u", l >> 24, l >> 16 & 0xFF,
                      l >> 8 & 0xFF, l & 0xFF, ntohs(static_cast<uint16_t>(f.localPort)), r >> 24, r >> 16 & 0xFF,
                      r >> 8 & 0xFF, r & 0xFF, ntohs(static_cast<uint16_t>(f.remotePort)));
        return Units(name);
    }
    const std::u16string uuid = TextOf(t.uuid);
    if (!uuid.empty()) return Units(kind) + uuid;
    return Units(kind) + Printed("0X%08X", f.handle);
}

// What the codec writes into a room of exactly its size, pre-filled: the
// model cut to the room, terminated, nothing past the zero.
template <typename Build>
void CheckText(size_t room, const std::u16string& model, Build build) {
    Exact<WCHAR> out(room);
    for (size_t i = 0; i < room; ++i) out.get()[i] = u'#';
    const size_t n = build(out.get());
    const std::u16string want = Cut(model, room);
    FUZZ_CHECK(n < room);
    FUZZ_CHECK(n == want.size());
    FUZZ_CHECK(std::u16string(out.get(), n) == want);
    FUZZ_CHECK(out.get()[n] == 0);
    for (size_t i = n + 1; i < room; ++i) FUZZ_CHECK(out.get()[i] == u'#');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    HeaderFacts f;
    f.start.wYear = in.Word();
    f.start.wMonth = in.Word();
    f.start.wDayOfWeek = in.Word();
    f.start.wDay = in.Word();
    f.start.wHour = in.Word();
    f.start.wMinute = in.Word();
    f.start.wSecond = in.Word();
    f.start.wMilliseconds = in.Word();
    f.handle = in.Dword();
    const uint8_t kind = in.Byte();
    f.tcp = kind & 1;
    f.addressesKnown = kind & 2;
    f.sessionKnown = kind & 4;
    f.localAddress = in.Dword();
    f.localPort = in.Dword();
    f.remoteAddress = in.Dword();
    f.remotePort = in.Dword();
    f.sessionId = in.Dword();
    size_t units[4];
    for (size_t& u : units) u = in.Word() % kMaxFieldUnits;
    Fields t;
    std::u16string* fields[4] = {&t.uuid, &t.pipeName, &t.user, &t.computer};
    for (size_t i = 0; i < 4; ++i)
        for (size_t u = 0; u < units[i]; ++u) fields[i]->push_back(static_cast<char16_t>(in.Word()));

    // Each field in a block of exactly its size: a unit read past it is a finding.
    Exact<WCHAR> uuid(t.uuid.size(), t.uuid.data()), pipeName(t.pipeName.size(), t.pipeName.data()),
        user(t.user.size(), t.user.data()), computer(t.computer.size(), t.computer.data());
    f.uuid = {uuid.get(), uuid.size()};
    f.pipeName = {pipeName.get(), pipeName.size()};
    f.user = {user.get(), user.size()};
    f.computer = {computer.get(), computer.size()};

    const std::vector<std::u16string> lines = ModelHeader(f, t);
    FUZZ_CHECK(HeaderLineCount(f) == lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        CheckText(kHeaderLineUnits, lines[i], [&](WCHAR* out) { return HeaderLine(f, i, out); });
    // Past the last line: an empty one.
    CheckText(kHeaderLineUnits, u"", [&](WCHAR* out) { return HeaderLine(f, lines.size(), out); });
    CheckText(kNamePartUnits, ModelName(f, t), [&](WCHAR* out) { return NamePart(f, out); });
    return 0;
}
