// One dumped connection read back as TCP segments: its files (the current one
// and any rotated predecessors) read in order in pieces of fixed size, its
// entries cut into segments, its addresses, ports and clock.
#pragma once

#include "DumpTextReader.h"
#include "common/OwnedHandle.h"

#include <cstdint>
#include <string>
#include <vector>

// Segments carry at most this much of an entry (an Ethernet MSS).
const size_t kSegmentBytes = 1460;

// Synthetic addresses, for tunnels and for TCP dumps that name no points:
// the library's side 198.18.x.y (x.y the dump's number, from 1, in the
// order given), the far side 198.19.x.y (x.y the session id for a tunnel).
const uint32_t kLibrarySideNet = 198 | 18 << 8;
const uint32_t kFarSideNet = 198 | 19 << 8;
const unsigned kSyntheticLibraryPortBase = 49152;
const unsigned kSyntheticFarPort = 65000;

struct DumpPiece {
    enum class Kind { kOpen, kData, kClose, kEnd };
    Kind kind = Kind::kEnd;
    uint64_t ns = 0;           // since 1970-01-01 UTC
    bool fromLibrary = false;  // data: written by the library's side
    bool lastOfEntry = false;
    uint8_t bytes[kSegmentBytes];
    size_t count = 0;
    std::string comment;  // a gap before this piece, and the like
};

class DumpSource {
public:
    // files: the parts in order, oldest first; number: from 1.
    DumpSource(std::vector<std::wstring> files, unsigned number);
    // Reads up to the first entry: the header, addresses, clock. Problems go to
    // Error() (and the source then ends); what was read still counts.
    void Start();
    // The next piece (kOpen first, kEnd last, then kEnd again).
    const DumpPiece& Peek() const { return m_piece; }
    void Advance();

    bool Failed() const { return !m_error.empty(); }
    const std::string& Error() const { return m_error; }
    const std::vector<std::string>& Warnings() const { return m_warnings; }
    const dumptext::DumpHeader& Header() const { return m_parser.Header(); }
    bool Tunnel() const { return m_tunnel; }
    const std::wstring& FirstFile() const { return m_files.front(); }
    uint32_t libraryAddress = 0, farAddress = 0;  // network order
    unsigned libraryPort = 0, farPort = 0;
    bool libraryConnects = true;  // the library's side sends the SYN
    uint64_t StartNs() const { return m_startNs; }

private:
    // Reads lines until an event for a piece; false at the end or an error.
    bool NextEvent(dumptext::Event* ev);
    bool NextLine();
    bool OpenPart(size_t index);
    void Fail(const char* why);
    void FailSystem(const wchar_t* what, DWORD code);
    void SetUpPoints();
    void SetUpClock();
    uint64_t At(const dumptext::Elapsed& e) const { return m_startNs + e.Nanos(); }

    std::vector<std::wstring> m_files;
    unsigned m_number;
    size_t m_part = 0;
    bool m_opened = false;
    OwnedHandle m_file;
    uint8_t m_chunk[64 * 1024];
    size_t m_chunkUsed = 0, m_chunkSize = 0;
    bool m_partEnded = false;
    uint64_t m_line = 0;  // of the current part
    dumptext::LineSplitter m_splitter;
    dumptext::DumpParser m_parser;
    dumptext::Event m_pending;
    bool m_havePending = false;
    bool m_tunnel = false;
    dumptext::NameInfo m_name;
    uint64_t m_startNs = 0;
    uint64_t m_lastNs = 0;
    bool m_started = false;
    bool m_closed = false;
    uint64_t m_closedNs = 0;
    bool m_ended = false;
    std::string m_comment;
    DumpPiece m_piece;
    std::string m_error;
    std::vector<std::string> m_warnings;
};

std::string Utf8(const std::wstring& text);
std::string Utf8(const WCHAR* text);
std::string DottedAddress(uint32_t networkOrder);
