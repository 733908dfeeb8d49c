#include "DumpSource.h"

#include <cstdio>
#include <utility>

namespace {

const uint64_t kNsPerSecond = 1000000000ull;
const int64_t kSecondsPerDay = 86400;

std::wstring BaseName(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::string Utf8(const WCHAR* text) { return Utf8(std::wstring(text)); }

std::string DottedAddress(uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a & 255, a >> 8 & 255, a >> 16 & 255, a >> 24);
    return text;
}

DumpSource::DumpSource(std::vector<std::wstring> files, unsigned number)
    : m_files(std::move(files)), m_number(number) {
    const std::wstring base = BaseName(m_files.front());
    m_name = dumptext::ParseFileName(base.c_str(), base.size());
    m_tunnel = m_name.tunnel;
}

void DumpSource::Fail(const char* why) {
    if (!m_error.empty()) return;
    char where[64];
    std::snprintf(where, sizeof where, ":%llu: ", static_cast<unsigned long long>(m_line));
    m_error = Utf8(m_part < m_files.size() ? m_files[m_part] : m_files.back()) + where + why;
}

void DumpSource::FailSystem(const wchar_t* what, DWORD code) {
    if (!m_error.empty()) return;
    char text[32];
    std::snprintf(text, sizeof text, " (error %lu)", static_cast<unsigned long>(code));
    m_error = Utf8(m_files[m_part]) + ": " + Utf8(std::wstring(what)) + text;
}

bool DumpSource::OpenPart(size_t index) {
    m_part = index;
    m_line = 0;
    m_chunkUsed = m_chunkSize = 0;
    m_partEnded = false;
    m_splitter.Reset();
    m_parser.BeginPart();
    m_file.reset(CreateFileW(m_files[index].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!m_file.valid()) {
        FailSystem(L"cannot be opened", GetLastError());
        return false;
    }
    return true;
}

// One line into the splitter; false at the end of the last part or on a failure.
bool DumpSource::NextLine() {
    for (;;) {
        if (!m_opened) {
            m_opened = true;
            if (!OpenPart(0)) return false;
        }
        if (m_partEnded) {
            if (m_part + 1 >= m_files.size()) return false;
            if (!OpenPart(m_part + 1)) return false;
        }
        if (m_chunkUsed == m_chunkSize) {
            DWORD got = 0;
            if (!ReadFile(m_file.get(), m_chunk, sizeof m_chunk, &got, nullptr)) {
                FailSystem(L"cannot be read", GetLastError());
                return false;
            }
            m_chunkUsed = 0;
            m_chunkSize = got;
            if (got == 0) {
                m_file.reset();
                m_partEnded = true;
                if (m_splitter.OddEnd()) {
                    ++m_line;
                    Fail("the file ends inside a character");
                    return false;
                }
                if (m_splitter.Rest()) {
                    ++m_line;
                    return true;
                }
                continue;
            }
        }
        bool complete = false;
        m_chunkUsed += m_splitter.Take(m_chunk + m_chunkUsed, m_chunkSize - m_chunkUsed, &complete);
        if (complete) {
            ++m_line;
            return true;
        }
    }
}

bool DumpSource::NextEvent(dumptext::Event* ev) {
    if (m_havePending) {
        *ev = m_pending;
        m_havePending = false;
        return true;
    }
    while (Failed() == false && NextLine()) {
        if (m_splitter.TooLong()) {
            Fail("a line longer than a dump writes");
            return false;
        }
        if (!m_parser.Line(m_splitter.Line(), m_splitter.Length(), ev)) {
            Fail(m_parser.Error());
            return false;
        }
        if (ev->kind != dumptext::Event::Kind::kNothing) return true;
    }
    if (!Failed() && !m_parser.Finish()) Fail(m_parser.Error());
    return false;
}

void DumpSource::Start() {
    dumptext::Event ev;
    if (NextEvent(&ev)) {
        m_pending = ev;
        m_havePending = true;
    }
    m_started = true;
    SetUpPoints();
    SetUpClock();
    m_piece = DumpPiece();
    m_piece.kind = DumpPiece::Kind::kOpen;
    m_piece.ns = m_startNs;
    m_lastNs = m_startNs;
}

void DumpSource::SetUpPoints() {
    const dumptext::DumpHeader& h = Header();
    const uint32_t synthetic = static_cast<uint32_t>(m_number >> 8 & 255) << 16 | static_cast<uint32_t>(m_number & 255) << 24;
    if (m_tunnel || (!m_name.tcp && !h.haveLocal)) {
        libraryAddress = kLibrarySideNet | synthetic;
        libraryPort = kSyntheticLibraryPortBase + (m_number & 0x3FFF);
        const uint32_t farSide = m_tunnel && h.haveSession ? h.sessionId : m_number;
        farAddress = kFarSideNet | static_cast<uint32_t>(farSide >> 8 & 255) << 16 | static_cast<uint32_t>(farSide & 255) << 24;
        farPort = kSyntheticFarPort;
        libraryConnects = true;
        return;
    }
    if (m_name.tcp) {
        // The name writes every octet in three digits: it has the exact points.
        libraryAddress = m_name.localAddress, farAddress = m_name.remoteAddress;
        libraryPort = m_name.localPort, farPort = m_name.remotePort;
    } else {
        // The header runs the octets together: take them when only one reading fits.
        uint32_t a = 0;
        const char* sides[2] = {h.localDigits, h.remoteDigits};
        uint32_t* out[2] = {&libraryAddress, &farAddress};
        for (int i = 0; i < 2; ++i) {
            const int ways = dumptext::SplitOctets(sides[i], &a);
            *out[i] = a;
            if (ways != 1)
                m_warnings.push_back(Utf8(m_files.front()) + ": the address digits " + sides[i] + " read " +
                                     std::to_string(ways) + " ways; taken as " + DottedAddress(a) +
                                     " (the dump's file name gives the exact address)");
        }
        libraryPort = h.localPort, farPort = h.remotePort;
    }
    // The dump does not say who connected: the side with the higher port is
    // taken for the client (servers listen on the lower, fixed ports).
    libraryConnects = libraryPort >= farPort;
}

void DumpSource::SetUpClock() {
    const dumptext::DumpHeader& h = Header();
    // The dump's start as a time of day (UTC); the date from the file name
    // (local time of creation) or else from the logger's header line, turned
    // into UTC with the header's offset. The start is the day nearest to that.
    bool haveApprox = false;
    int64_t approx = 0;
    const int offsetSeconds = h.haveOffset ? h.offsetMinutes * 60 : 0;
    if (m_name.haveTime) {
        approx = dumptext::DaysFromCivil(m_name.year, m_name.month, m_name.day) * kSecondsPerDay +
                 m_name.hour * 3600 + m_name.minute * 60 + m_name.second - offsetSeconds;
        haveApprox = true;
    } else if (h.haveLoggerTime) {
        approx = dumptext::DaysFromCivil(h.year, h.month, h.day) * kSecondsPerDay + h.hour * 3600 + h.minute * 60 +
                 h.second - offsetSeconds;
        haveApprox = true;
    }
    if (!h.haveStart) {
        m_startNs = haveApprox && approx > 0 ? static_cast<uint64_t>(approx) * kNsPerSecond : 0;
        return;
    }
    const int64_t tod = h.startHour * 3600 + h.startMinute * 60 + h.startSecond;
    int64_t start = tod;
    if (haveApprox) {
        const int64_t day = approx >= 0 ? approx / kSecondsPerDay : -((-approx + kSecondsPerDay - 1) / kSecondsPerDay);
        int64_t best = 0;
        bool first = true;
        for (int64_t d = day - 1; d <= day + 1; ++d) {
            const int64_t candidate = d * kSecondsPerDay + tod;
            const int64_t distance = candidate > approx ? candidate - approx : approx - candidate;
            const int64_t bestDistance = best > approx ? best - approx : approx - best;
            if (first || distance < bestDistance) best = candidate, first = false;
        }
        start = best;
    }
    if (start < 0) start = tod;
    m_startNs = static_cast<uint64_t>(start) * kNsPerSecond + h.startMillisecond * 1000000ull;
}

void DumpSource::Advance() {
    if (m_ended) {
        m_piece.kind = DumpPiece::Kind::kEnd;
        return;
    }
    DumpPiece& p = m_piece;
    p.kind = DumpPiece::Kind::kData;
    p.count = 0;
    p.comment.clear();
    p.lastOfEntry = false;
    dumptext::Event ev;
    for (;;) {
        if (!NextEvent(&ev)) break;
        switch (ev.kind) {
        case dumptext::Event::Kind::kEntry:
            m_lastNs = At(ev.at);
            p.ns = m_lastNs;
            p.fromLibrary = ev.direction == 0;
            if (ev.length == 0) continue;
            break;
        case dumptext::Event::Kind::kBytes:
            for (size_t i = 0; i < ev.count; ++i) p.bytes[p.count++] = ev.bytes[i];
            if (m_parser.Pending() == 0) p.lastOfEntry = true;
            // Whole lines only: a segment ends before a line would not fit.
            if (p.count + dumptext::kBytesPerLine > kSegmentBytes || p.lastOfEntry) {
                p.comment = std::move(m_comment);
                m_comment.clear();
                return;
            }
            continue;
        case dumptext::Event::Kind::kClosed:
            // An entry may still follow the close (the dump's writers can
            // order them so): the FIN goes at the end of the dump.
            m_closed = true;
            m_closedNs = At(ev.at);
            continue;
        case dumptext::Event::Kind::kSkipped: {
            char text[96];
            std::snprintf(text, sizeof text, "NOT DUMPED: %lu entries, %llu bytes before this",
                          static_cast<unsigned long>(ev.skippedEntries),
                          static_cast<unsigned long long>(ev.skippedBytes));
            m_comment = text;
            continue;
        }
        case dumptext::Event::Kind::kNothing:
            continue;
        }
    }
    if (p.count > 0) {
        // The file ended inside an entry: what it held still goes out.
        p.comment = std::move(m_comment);
        m_comment.clear();
        return;
    }
    m_ended = true;
    if (m_closed) {
        p.kind = DumpPiece::Kind::kClose;
        p.ns = m_closedNs > m_lastNs ? m_closedNs : m_lastNs;
        return;
    }
    p.kind = DumpPiece::Kind::kEnd;
}
