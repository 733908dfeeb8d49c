// The text of a dump: hex lines, elapsed times, header lines and file name
// parts, built in fixed buffers. Pure code (no system call, no allocation), so that it builds
// natively for its fuzz target.
#pragma once

#include "common/Portable.h"

#include <cstddef>

namespace dumpformat {

const size_t kBytesPerLine = 16;
// 16 x "XX ", the three-blank separator, 16 characters.
const size_t kHexLineUnits = kBytesPerLine * 3 + 3 + kBytesPerLine;
// Room for an elapsed time or an entry text, terminating zero included.
const size_t kShortTextUnits = 50;
// Room for a TCP name part, terminating zero included.
const size_t kTcpNameUnits = 64;
// Room for the text of a gap's entry, and for an entry line, terminating zero included.
const size_t kSkippedTextUnits = kShortTextUnits * 2;
const size_t kEntryLineUnits = kShortTextUnits * 4;

// Up to 16 bytes as one line: "%02X " each, three blanks for every byte
// missing to 16, three blanks, then each byte as itself when it is a blank or
// a printable character of the C locale, else '.'. No terminating zero;
// answers the units written (at most kHexLineUnits, never more).
size_t HexLine(const BYTE* data, size_t count, WCHAR* out);
// The parts of a full line (16 bytes) that depend on its bytes, into a line
// whose blanks are in place already: its hex pairs and its characters.
void FullHexLineBytes(const BYTE* data, WCHAR* line);

struct Elapsed {
    uint64_t seconds = 0;
    DWORD nanoseconds = 0;
};

// From two performance-counter readings: (now - start) x 10^9 / frequency
// nanoseconds, exact (rounded down) for any readings and frequency. A
// counter that went backwards, or a frequency of 0 or below (no counter),
// gives 0.
Elapsed FromCounter(int64_t start, int64_t now, int64_t frequency);
// From two FILETIME values (100 ns units); a clock that went back gives 0.
Elapsed FromFileTimes(uint64_t start, uint64_t now);
// Whole seconds, '.', nine digits of nanoseconds ("1.005000000"), as
// "%llu.%09u" gives it, into kShortTextUnits units, zero-terminated; answers
// the length. Nanoseconds past 999999999 are shown as they are (ten digits).
size_t FormatElapsed(const Elapsed& elapsed, WCHAR* out);

// A data entry's text, "%s\t%u bytes" with "WRITE" for direction 0 and
// "READ" otherwise, into kShortTextUnits units, zero-terminated; answers the length.
size_t DataEntryText(DWORD direction, DWORD length, WCHAR* out);
// A gap's text, "NOT DUMPED\t%u entries, %llu bytes", into kSkippedTextUnits
// units, zero-terminated; answers the length.
size_t SkippedEntryText(DWORD entries, uint64_t bytes, WCHAR* out);
// An entry line, "%-30s%s": the elapsed time's text left-aligned in 30
// columns, then the entry's text, cut to what kEntryLineUnits units hold with
// the terminating zero; answers the length.
size_t EntryLine(const WCHAR* elapsed, const WCHAR* text, WCHAR* out);

// The four octets of an address given in network order, in their written order.
void Octets(DWORD networkOrder, unsigned out[4]);
// A port given in network order (in the low 16 bits), in host order.
unsigned Port(DWORD networkOrder);

// "tcp_%.3u%.3u%.3u%.3u_%.5u_%.3u%.3u%.3u%.3u_%.5u": the octets of each
// address in their written order and each port, from network byte order.
// out holds at least kTcpNameUnits units; zero-terminated; answers the length.
size_t TcpNamePart(DWORD localAddress, DWORD localPort, DWORD remoteAddress, DWORD remotePort, WCHAR* out);

// Room for a file's name part, and for one header line, terminating zero included.
const size_t kNamePartUnits = 260;
const size_t kHeaderLineUnits = 600;
// The session id of a tunnel no session carries.
const DWORD kNoSession = 0xFFFFFFFF;

// A text in a field of its own: up to its first zero, or the whole field
// when it holds none.
struct FieldText {
    const WCHAR* text = nullptr;
    size_t units = 0;
};

// What a dump's header and name part are made of, as the system gave it.
struct HeaderFacts {
    SYSTEMTIME start = {};  // UTC
    DWORD handle = 0;
    bool tcp = false;  // otherwise a tunnel
    FieldText uuid;    // a fresh UUID's text; empty when none could be made
    // A TCP connection's socket addresses (as TcpNamePart takes them), when it gave them.
    bool addressesKnown = false;
    DWORD localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0;
    // The session that carries a tunnel, when the manager answered (a
    // session id of kNoSession: none does).
    bool sessionKnown = false;
    DWORD sessionId = kNoSession;
    FieldText pipeName, user, computer;
};

// The header's lines: "START TIME: %hu:%hu:%hu.%hu", "CONNECTION HANDLE: %#p"
// (the handle as "0X" and eight upper-case hex digits), then for TCP
// "LOCAL POINT: %u%u%u%u:%u" and "REMOTE POINT: %u%u%u%u:%u" (the octets in
// their written order without separators, the port; all 0 when the addresses
// are not known), for a tunnel with a session "SESSION ID: %u",
// "SESSION PIPE NAME: %s", "USER: %s", "COMPUTER: %s".
size_t HeaderLineCount(const HeaderFacts& facts);
// Line index (below HeaderLineCount; past it an empty line) into
// kHeaderLineUnits units, cut to what they hold with the terminating zero;
// answers the length.
size_t HeaderLine(const HeaderFacts& facts, size_t index, WCHAR* out);
// The file's name part: a TCP connection's TcpNamePart when its addresses
// are known; otherwise "tcp_" or "ts_" and the UUID's text, or the handle as
// in its header line when there is no UUID. Into kNamePartUnits units, cut to
// what they hold with the terminating zero; answers the length.
size_t NamePart(const HeaderFacts& facts, WCHAR* out);

}  // namespace dumpformat
