// A dump's header lines and name part against this platform's own
// _snwprintf with their formats, cut to the same rooms: the C run time's
// "%#p", "%hu" and "%s" (up to a zero or the field's end) as the host's
// dump readers have always seen them.
#include "datadump/DumpFormat.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using dumpformat::HeaderFacts;

// Widens the handle to pointer size before it goes through the variable arguments, because "%#p"
// fetches a whole pointer there. A bare DWORD would be too narrow wherever pointers are wider than
// 32 bits.
void* AsPointer(DWORD h) { return reinterpret_cast<void*>(static_cast<uintptr_t>(h)); }

// Gives the expected text, cut to at most room - 1 units. _vsnwprintf adds no zero when the text
// fills the count it was given, so the last unit is set to zero afterwards; without that, the
// returned string would be read past the buffer. Shorter text ends at its own zero, and the '#'
// filling behind it is not seen.
std::wstring Printed(size_t room, const wchar_t* format, ...) {
    std::vector<wchar_t> text(room, L'#');
    va_list args;
    va_start(args, format);
    _vsnwprintf(text.data(), room - 1, format, args);
    va_end(args);
    text[room - 1] = 0;
    return text.data();
}

// Stops at the first zero or after f.units units, whichever comes first, so a field filled to its
// end is not read beyond it.
std::wstring FieldOf(const dumpformat::FieldText& f) { return std::wstring(f.text, wcsnlen(f.text, f.units)); }

// The order matters, as the test compares line by line under the same index. Start time and handle
// come first; TCP adds two points (4 lines), a tunnel with a session adds four lines (6 in all),
// and any other tunnel stays at 2.
std::vector<std::wstring> PrintedHeader(const HeaderFacts& f) {
    const size_t room = dumpformat::kHeaderLineUnits;
    std::vector<std::wstring> lines;
    lines.push_back(Printed(room, L"START TIME: %hu:%hu:%hu.%hu", f.start.wHour, f.start.wMinute, f.start.wSecond,
                            f.start.wMilliseconds));
    lines.push_back(Printed(room, L"CONNECTION HANDLE: %#p", AsPointer(f.handle)));
    if (f.tcp) {
        const DWORD points[2][2] = {{f.localAddress, f.localPort}, {f.remoteAddress, f.remotePort}};
        const wchar_t* formats[2] = {L"LOCAL POINT: %u%u%u%u:%u", L"REMOTE POINT: %u%u%u%u:%u"};
        for (int i = 0; i < 2; ++i) {
            const DWORD a = f.addressesKnown ? ntohl(points[i][0]) : 0;
            const unsigned port = f.addressesKnown ? ntohs(static_cast<u_short>(points[i][1])) : 0;
            lines.push_back(Printed(room, formats[i], a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF, port));
        }
    } else if (f.sessionKnown && f.sessionId != 0xFFFFFFFF) {
        lines.push_back(Printed(room, L"SESSION ID: %u", f.sessionId));
        lines.push_back(Printed(room, L"SESSION PIPE NAME: %s", FieldOf(f.pipeName).c_str()));
        lines.push_back(Printed(room, L"USER: %s", FieldOf(f.user).c_str()));
        lines.push_back(Printed(room, L"COMPUTER: %s", FieldOf(f.computer).c_str()));
    }
    return lines;
}

// The name part falls back in steps: TCP addresses when known, else the UUID, else the handle.
// With the test's addresses the first form is "tcp_010001002003_05001_192168000077_00080"; here
// the padding keeps the octets apart, unlike in the header lines.
std::wstring PrintedName(const HeaderFacts& f) {
    const size_t room = dumpformat::kNamePartUnits;
    if (f.tcp && f.addressesKnown) {
        const DWORD l = ntohl(f.localAddress), r = ntohl(f.remoteAddress);
        return Printed(room, L"tcp_%.3u%.3u%.3u%.3u_%.5u_%.3u%.3u%.3u%.3u_%.5u", l >> 24, l >> 16 & 0xFF, l >> 8 & 0xFF,
                       l & 0xFF, ntohs(static_cast<u_short>(f.localPort)), r >> 24, r >> 16 & 0xFF, r >> 8 & 0xFF,
                       r & 0xFF, ntohs(static_cast<u_short>(f.remotePort)));
    }
    const std::wstring uuid = FieldOf(f.uuid);
    if (!uuid.empty()) return Printed(room, f.tcp ? L"tcp_%s" : L"ts_%s", uuid.c_str());
    return Printed(room, f.tcp ? L"tcp_%#p" : L"ts_%#p", AsPointer(f.handle));
}

// Facts of every kind, with texts that fill their fields without a zero or
// pass a line's and a name's room.
struct Texts {
    // Holds the characters that the facts refer to by pointer and length, so a case has to outlive
    // the HeaderFacts filled from it.
    std::wstring uuid, pipeName, user, computer;
};

TEST(DumpHeader, LinesAndNamePartAreWhatTheRunTimePrints) {
    const std::wstring uuid = L"6f1c0b9e-3a57-4d2b-9c1e-2b7f5a8d4e10";
    const std::wstring pipe = L"0b5e7a2c-41d9-4c8e-a3f6-9d2e1c7b5a40";
    const std::wstring fullUser(257, L'u'), fullComputer(16, L'C'), longPipe(700, L'p'), longUuid(300, L'9');
    // Built in pieces because a literal with a zero inside would be taken only up to that zero.
    // The field is 12 units long, yet only "carol" may be printed.
    std::wstring zeroInside = L"carol";
    zeroInside += L'\0';
    zeroInside += L"hidden";
    struct Case {
        const char* what;
        DWORD handle;
        bool tcp, addressesKnown, sessionKnown;
        DWORD sessionId;
        Texts texts;
    };
    // The session ids sit on the edge of the rule: 0 and 0xFFFFFFFE still print session lines,
    // while 0xFFFFFFFF leaves them out even though the session is known.
    const Case cases[] = {
        {"TCP with its addresses", 0x01001389, true, true, false, 0, {uuid, L"", L"", L""}},
        {"TCP without its addresses", 0x01000401, true, false, false, 0, {uuid, L"", L"", L""}},
        {"TCP without addresses or UUID", 0x0100000A, true, false, false, 0, {L"", L"", L"", L""}},
        {"tunnel with its session", 0x00800001, false, false, true, 60, {uuid, pipe, L"alice", L"DESK-7"}},
        {"tunnel, fields full to their end", 0x00800002, false, false, true, 0, {uuid, pipe, fullUser, fullComputer}},
        {"tunnel, texts past their room", 0x00FFFFFF, false, false, true, 0xFFFFFFFE,
         {longUuid, longPipe, zeroInside, fullComputer}},
        {"tunnel no session carries", 0x00800003, false, false, true, 0xFFFFFFFF, {uuid, pipe, L"bob", L"PC"}},
        {"tunnel without the manager", 0x00800401, false, false, false, 0, {L"", L"", L"", L""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderFacts f;
        // The third value is the day of the week, so the time is 13:45:01.042. It prints as
        // "13:45:1.42", since "%hu" pads nothing.
        f.start = SYSTEMTIME{2024, 3, 2, 12, 13, 45, 1, 42};
        f.handle = c.handle;
        f.tcp = c.tcp;
        f.addressesKnown = c.addressesKnown;
        // Filled in for every case, also where addressesKnown is false, so a formatter that
        // ignores the flag prints these values and fails.
        f.localAddress = htonl(0x0A010203);
        f.localPort = htons(5001);
        f.remoteAddress = htonl(0xC0A8004D);
        f.remotePort = htons(80);
        f.sessionKnown = c.sessionKnown;
        f.sessionId = c.sessionId;
        f.uuid = {c.texts.uuid.data(), c.texts.uuid.size()};
        f.pipeName = {c.texts.pipeName.data(), c.texts.pipeName.size()};
        f.user = {c.texts.user.data(), c.texts.user.size()};
        f.computer = {c.texts.computer.data(), c.texts.computer.size()};

        const std::vector<std::wstring> want = PrintedHeader(f);
        // Fatal on a mismatch, because the loop below asks HeaderLine for each index up to
        // want.size().
        ASSERT_EQ(dumpformat::HeaderLineCount(f), want.size());
        WCHAR line[dumpformat::kHeaderLineUnits];
        for (size_t i = 0; i < want.size(); ++i) {
            // The returned length leaves out the closing zero. Comparing exactly n units checks
            // that length as well as the text, and line[n] is then checked for the zero.
            const size_t n = dumpformat::HeaderLine(f, i, line);
            EXPECT_EQ(std::wstring(line, n), want[i]);
            EXPECT_EQ(line[n], 0);
        }
        WCHAR name[dumpformat::kNamePartUnits];
        const size_t n = dumpformat::NamePart(f, name);
        EXPECT_EQ(std::wstring(name, n), PrintedName(f));
        EXPECT_EQ(name[n], 0);
    }
}

}  // namespace
