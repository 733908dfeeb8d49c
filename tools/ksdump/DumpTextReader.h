// Reads the text of a network data dump back into what it records: the
// connection's header, its entries and their bytes. Pure code (no system
// call, no allocation; fixed buffers), fed line by line from bytes in pieces
// of any size, so that ksdump streams a dump of any length in flat memory and
// the fuzz target builds it natively.
//
// A dump file is UTF-16LE text (8-bit text is taken too, for a file saved
// again by an editor): the dump logger's header line, then the dump's own
// header ("START TIME: ...", "CONNECTION HANDLE: ...", the points of a TCP
// connection or the session of a tunnel), then entries: an elapsed time left
// in 30 columns followed by "WRITE\t%u bytes", "READ\t%u bytes", "CONNECTION
// CLOSED" or "NOT DUMPED\t%u entries, %llu bytes", a data entry followed by
// its bytes in hex lines of 16. Every dump line starts behind the blanks of
// the logger's prefix width. A dump that rotated goes on in the next file
// (a part) with the logger's header line again.
#pragma once

#include "common/Portable.h"

#include <cstddef>
#include <cstdint>

namespace dumptext {

// The longest line taken: the logger's prefix and 4,095 units of text.
const size_t kMaxLineUnits = 8192;
// Room for a header text (pipe name, user, computer), terminating zero included.
const size_t kFieldUnits = 261;
const size_t kBytesPerLine = 16;

// Splits one file's bytes into lines ended by LF (a CR before it dropped).
// The text is UTF-16LE when the file's second byte is 0, else 8-bit.
class LineSplitter {
public:
    // A new file.
    void Reset();
    // Takes bytes until a line is complete or the bytes run out; answers how
    // many it took. *complete tells whether Line() now holds a whole line.
    size_t Take(const uint8_t* data, size_t size, bool* complete);
    // At the end of the file: true when an unterminated last line is left
    // (it is then Line()).
    bool Rest();
    const WCHAR* Line() const { return m_line; }
    size_t Length() const { return m_length; }
    // The line passed kMaxLineUnits (what it held is cut there).
    bool TooLong() const { return m_tooLong; }
    // The file ended inside a UTF-16 unit.
    bool OddEnd() const { return m_haveLow; }

private:
    void Unit(WCHAR u, bool* complete);
    WCHAR m_line[kMaxLineUnits];
    size_t m_length = 0;
    bool m_tooLong = false;
    bool m_started = false;  // the encoding is known
    bool m_wide = true;
    bool m_haveFirst = false;
    uint8_t m_first = 0;
    bool m_haveLow = false;
    uint8_t m_low = 0;
    bool m_lineDone = false;
};

struct Elapsed {
    uint64_t seconds = 0;
    uint32_t nanoseconds = 0;
    uint64_t Nanos() const { return seconds * 1000000000ull + nanoseconds; }
};

struct DumpHeader {
    // The dump logger's header line: its date, time and UTC offset, when it has them.
    bool haveLoggerTime = false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    bool haveOffset = false;
    int offsetMinutes = 0;  // local time minus UTC
    // "START TIME: %hu:%hu:%hu.%hu" (UTC).
    bool haveStart = false;
    unsigned startHour = 0, startMinute = 0, startSecond = 0, startMillisecond = 0;
    bool haveHandle = false;
    uint32_t handle = 0;
    // "LOCAL POINT: %u%u%u%u:%u": the octets' digits run together, then the port.
    bool haveLocal = false, haveRemote = false;
    char localDigits[13] = {}, remoteDigits[13] = {};
    unsigned localPort = 0, remotePort = 0;
    bool haveSession = false;
    uint32_t sessionId = 0;
    WCHAR pipeName[kFieldUnits] = {};
    WCHAR user[kFieldUnits] = {};
    WCHAR computer[kFieldUnits] = {};
};

struct Event {
    enum class Kind {
        kNothing,  // a blank line, the logger's header line, a header field
        kEntry,    // a data entry begins: at, direction, length
        kBytes,    // bytes of the current data entry: bytes, count
        kClosed,   // "CONNECTION CLOSED": at
        kSkipped,  // "NOT DUMPED": at, skippedEntries, skippedBytes
    };
    Kind kind = Kind::kNothing;
    Elapsed at;
    uint32_t direction = 0;  // 0 written by the library's side, 1 read by it
    uint32_t length = 0;
    uint8_t bytes[kBytesPerLine] = {};
    size_t count = 0;
    uint32_t skippedEntries = 0;
    uint64_t skippedBytes = 0;
};

class DumpParser {
public:
    // The next file of the same dump (the first one included): it starts
    // with the logger's header again.
    void BeginPart();
    // One line without its line end. false on a damaged line: Error() says
    // why; nothing after it is read.
    bool Line(const WCHAR* text, size_t units, Event* out);
    // The dump ends: false when its last data entry is cut short.
    bool Finish();
    // The reason of the last failure, a constant text.
    const char* Error() const { return m_error; }
    const DumpHeader& Header() const { return m_header; }
    // Entries seen (data, close, gaps).
    uint64_t Entries() const { return m_entries; }
    // Data bytes the current entry still has to come.
    uint32_t Pending() const { return m_remaining; }

private:
    bool Fail(const char* why);
    bool HeaderField(const WCHAR* t, size_t n);
    bool LoggerLine(const WCHAR* t, size_t n);
    bool HexLine(const WCHAR* t, size_t n, Event* out);
    bool EntryLine(const WCHAR* t, size_t n, Event* out);

    DumpHeader m_header;
    const char* m_error = "";
    bool m_failed = false;
    bool m_partStart = true;  // the logger's header line may come
    bool m_inEntries = false;
    uint32_t m_remaining = 0;
    uint32_t m_entryLength = 0;
    uint64_t m_entries = 0;
};

// Addresses from the run-together octets: how many ways the digits split
// into four octets of 0 to 255 written without leading zeros (0 to 4 ways
// for 12 digits and fewer), the greedy one (longest octets first; network
// order, first octet in the low byte) in *address.
int SplitOctets(const char* digits, uint32_t* address);

// The points and creation time in a dump file's name, which the dump builds as
// "tcp_%.3u%.3u%.3u%.3u_%.5u_%.3u%.3u%.3u%.3u_%.5u" then "-module-session-
// process_YYYY-MM-DD-hhmmss" (local time), ".txt" or "(NN).txt" for a
// rotated predecessor. name: the file name without folder.
struct NameInfo {
    bool tcp = false;
    bool tunnel = false;  // "ts_..."
    uint32_t localAddress = 0, remoteAddress = 0;  // network order, first octet in the low byte
    unsigned localPort = 0, remotePort = 0;
    bool haveTime = false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int rotation = 0;  // NN of "(NN).txt"; 0 for the current file
    size_t baseUnits = 0;  // length of the name without ".txt" / "(NN).txt"
};
NameInfo ParseFileName(const WCHAR* name, size_t units);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int year, int month, int day);

}  // namespace dumptext
