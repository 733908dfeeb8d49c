// The text of a dump: hex lines, elapsed times and file name parts, built in
// fixed buffers.
#pragma once

#include "common/compat.h"

#include <cstddef>

namespace dumpformat {

const size_t kBytesPerLine = 16;
// 16 x "XX ", the three-blank separator, 16 characters.
const size_t kHexLineUnits = kBytesPerLine * 3 + 3 + kBytesPerLine;
// Room for an elapsed time or an entry text, terminating zero included.
const size_t kShortTextUnits = 50;

// Up to 16 bytes as one line: "%02X " each, three blanks for every byte
// missing to 16, three blanks, then each byte as itself when it is a blank or
// a printable character of the C locale, else '.'. No terminating zero;
// answers the units written (at most kHexLineUnits).
size_t HexLine(const BYTE* data, size_t count, wchar_t* out);
// The parts of a full line (16 bytes) that depend on its bytes, into a line
// whose blanks are in place already: its hex pairs and its characters.
void FullHexLineBytes(const BYTE* data, wchar_t* line);

struct Elapsed {
    ULONGLONG seconds = 0;
    DWORD nanoseconds = 0;
};

// From two performance-counter readings; any span, no overflow. A counter
// that went backwards gives 0.
Elapsed FromCounter(LONGLONG start, LONGLONG now, LONGLONG frequency);
// From two FILETIME values (100 ns units).
Elapsed FromFileTimes(ULONGLONG start, ULONGLONG now);
// Whole seconds, '.', nine digits of nanoseconds ("1.005000000") into
// kShortTextUnits units, zero-terminated; answers the length.
size_t FormatElapsed(const Elapsed& elapsed, wchar_t* out);

// The four octets of an address given in network order, in their written order.
void Octets(DWORD networkOrder, unsigned out[4]);

// "tcp_%.3u%.3u%.3u%.3u_%.5u_%.3u%.3u%.3u%.3u_%.5u": the octets of each
// address in their written order and each port, from network byte order.
// out holds at least 64 units.
void TcpNamePart(DWORD localAddress, DWORD localPort, DWORD remoteAddress, DWORD remotePort, wchar_t* out);

}  // namespace dumpformat
