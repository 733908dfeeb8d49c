#include "datadump/DumpLines.h"

#include "logging/LinePrefix.h"
#include "logging/Logger.h"
#include "logging/MvLogger.h"

#include <cwchar>

namespace {

const wchar_t kTag[] = L"DUMP";
const wchar_t kLineEnd[] = L"\r\n";
const size_t kLineEndUnits = 2;

bool Earlier(const dumpformat::Elapsed& a, const dumpformat::Elapsed& b) {
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

void Add(DumpSkipped* to, const DumpSkipped& more) {
    if ((to->entries == 0 && to->bytes == 0) || Earlier(more.first, to->first)) to->first = more.first;
    to->entries += more.entries;
    to->bytes += more.bytes;
}

}  // namespace

CDumpLines::CDumpLines(CMvLogger* logger)
    : m_logger(logger), m_block(kBlockUnits), m_prefix(lineprefix::kCapacity), m_nextPrefix(lineprefix::kCapacity) {}

void CDumpLines::BeginBatch() {
    const size_t units = m_logger->LinePrefix(kTag, m_nextPrefix.data());
    if (units != m_prefixUnits || std::wmemcmp(m_nextPrefix.data(), m_prefix.data(), units) != 0) {
        m_fullLines = 0;  // the lines in the block have the old prefix
        m_prefix.swap(m_nextPrefix);
        m_prefixUnits = units;
    }
}

size_t CDumpLines::FullLineUnits() const { return m_prefixUnits + dumpformat::kHexLineUnits + kLineEndUnits; }

void CDumpLines::Overwriting() {
    const size_t stride = FullLineUnits();
    // Keeps the whole lines before m_used: with a stride of 100, 500 units of full lines and
    // m_used at 250, 200 remain, since the line at 200 is about to be damaged.
    if (m_used < m_fullLines) m_fullLines = m_used / stride * stride;
}

void CDumpLines::Write(DumpItem& item) {
    using Kind = DumpItem::Kind;
    if (item.kind == Kind::kOpen) {
        int fileId = m_logger->AddLogFile(item.name.c_str(), FALSE);
        if (fileId < 0) return;  // no file: this dump's entries are dropped
        try {
            m_files[item.dumpId] = fileId;
        } catch (const std::exception&) {
            m_logger->RemoveLogFile(fileId);
            return;
        }
        for (const std::wstring& line : item.header) Line(fileId, line.data(), line.size());
        return;
    }
    auto it = m_files.find(item.dumpId);
    if (it == m_files.end()) return;  // its dump ended already
    const int fileId = it->second;
    switch (item.kind) {
    case Kind::kData: {
        WriteGaps(fileId, item);
        WCHAR text[dumpformat::kShortTextUnits];
        dumpformat::DataEntryText(item.direction, item.length, text);
        BeginEntry(item.at);
        WriteEntry(fileId, item.at, text);
        EntryLine(0);
        if (item.data) WriteHex(fileId, item.data.get(), item.length);
        m_inEntry = false;
        break;
    }
    case Kind::kClose: {
        WriteGaps(fileId, item);
        WriteEntry(fileId, item.at, L"CONNECTION CLOSED");
        Flush();
        m_files.erase(it);
        auto gap = m_diskGaps.find(fileId);
        if (gap != m_diskGaps.end()) {
            LogMessage(g_pLogger, LOG_ERROR,
                       L"CDumpLines::Write: the dump %s ended while its disk took nothing: %u entries, %llu bytes "
                       L"are not dumped and not marked as such",
                       m_logger->FileName(fileId).c_str(), gap->second.entries, gap->second.bytes);
            m_diskGaps.erase(gap);
        }
        m_diskFailing.erase(fileId);
        // A closed connection keeps no file, no handle and no writer thread.
        m_logger->RemoveLogFile(fileId);
        break;
    }
    case Kind::kDiscard: {
        Flush();
        m_diskGaps.erase(fileId);
        m_diskFailing.erase(fileId);
        m_files.erase(it);
        std::wstring name = m_logger->FileName(fileId);
        m_logger->RemoveLogFile(fileId);
        if (!name.empty()) DeleteFileW(name.c_str());
        break;
    }
    case Kind::kOpen:
        break;
    }
}

void CDumpLines::WriteSkipped(int fileId, const DumpSkipped& skipped) {
    WCHAR text[dumpformat::kSkippedTextUnits];
    dumpformat::SkippedEntryText(skipped.entries, skipped.bytes, text);
    WriteEntry(fileId, skipped.first, text);
    // A mark in a block that fails is a gap not shown again.
    Lost(skipped, skipped.first);
}

void CDumpLines::WriteGaps(int fileId, DumpItem& item) {
    DumpSkipped gap;
    auto it = m_diskGaps.find(fileId);
    if (it != m_diskGaps.end()) {
        gap = it->second;
        m_diskGaps.erase(it);
    }
    if (item.skipped.entries) Add(&gap, item.skipped);
    if (gap.entries != 0 || gap.bytes != 0) WriteSkipped(fileId, gap);
}

void CDumpLines::BeginEntry(const dumpformat::Elapsed& at) {
    m_entryAt = at;
    m_inEntry = true;
    m_entryCounted = false;
    m_content.touchesEntry = false;
}

void CDumpLines::EntryLine(DWORD bytes) {
    DumpSkipped part;
    part.bytes = bytes;
    // An entry is counted once, in the first failed block that holds a line of it.
    if (!m_content.touchesEntry) {
        m_content.touchesEntry = true;
        if (!m_entryCounted) part.entries = 1;
    }
    Lost(part, m_entryAt);
}

void CDumpLines::Lost(const DumpSkipped& more, const dumpformat::Elapsed& first) {
    DumpSkipped& lost = m_content.lost;
    if (!m_content.hasFirst || Earlier(first, lost.first)) lost.first = first;
    m_content.hasFirst = true;
    lost.entries += more.entries;
    lost.bytes += more.bytes;
}

void CDumpLines::BlockFailed(DWORD code) {
    if (m_content.touchesEntry && m_inEntry) m_entryCounted = true;
    const DumpSkipped& lost = m_content.lost;
    if (lost.entries == 0 && lost.bytes == 0) return;
    try {
        // Once until the disk takes bytes again: the traffic goes on, the file shows the gap later.
        if (m_diskFailing.insert(m_blockFile).second)
            LogMessage(g_pLogger, LOG_ERROR,
                       L"CDumpLines::Flush: a write to the dump %s failed, error %u: what the disk does not take is "
                       L"left out and marked NOT DUMPED once it takes bytes again",
                       m_logger->FileName(m_blockFile).c_str(), code);
        Add(&m_diskGaps[m_blockFile], lost);
    } catch (const std::exception&) {
    }
}

void CDumpLines::WriteEntry(int fileId, const dumpformat::Elapsed& at, const wchar_t* text) {
    Line(fileId, L"", 0);
    WCHAR elapsed[dumpformat::kShortTextUnits];
    dumpformat::FormatElapsed(at, elapsed);
    WCHAR line[dumpformat::kEntryLineUnits];
    Line(fileId, line, dumpformat::EntryLine(elapsed, text, line));
}

void CDumpLines::WriteHex(int fileId, const BYTE* data, DWORD length) {
    // Straight into the block: prefix, hex line and line end, no line buffer between.
    const size_t stride = FullLineUnits();
    for (DWORD at = 0; at < length; at += dumpformat::kBytesPerLine) {
        DWORD count = length - at < dumpformat::kBytesPerLine ? length - at : dumpformat::kBytesPerLine;
        Reserve(fileId, dumpformat::kHexLineUnits);
        wchar_t* p = m_block.data() + m_used;
        const bool full = count == dumpformat::kBytesPerLine;
        EntryLine(count);
        if (full && m_used % stride == 0 && m_used + stride <= m_fullLines) {
            dumpformat::FullHexLineBytes(data + at, p + m_prefixUnits);
            m_used += stride;
            continue;
        }
        Overwriting();
        if (full && m_used == m_fullLines && m_used % stride == 0) m_fullLines += stride;
        std::wmemcpy(p, m_prefix.data(), m_prefixUnits);
        p += m_prefixUnits;
        p += dumpformat::HexLine(data + at, count, p);
        *p++ = L'\r';
        *p++ = L'\n';
        m_used = static_cast<size_t>(p - m_block.data());
    }
}

void CDumpLines::Reserve(int fileId, size_t units) {
    if (m_blockFile != fileId) {
        Flush();
        m_blockFile = fileId;
    }
    if (m_used + m_prefixUnits + units + kLineEndUnits > m_block.size()) Flush();
}

void CDumpLines::Line(int fileId, const wchar_t* text, size_t units) {
    // Texts here are short (header lines, entries); the block holds any of them behind any prefix.
    const size_t room = m_block.size() - m_prefixUnits - kLineEndUnits;
    // Clipped to what an empty block can take, so the Flush in Reserve is enough to make the line
    // fit.
    if (units > room) units = room;
    Reserve(fileId, units);
    Overwriting();
    wchar_t* p = m_block.data() + m_used;
    std::wmemcpy(p, m_prefix.data(), m_prefixUnits);
    p += m_prefixUnits;
    if (units) std::wmemcpy(p, text, units);
    p += units;
    std::wmemcpy(p, kLineEnd, kLineEndUnits);
    m_used += m_prefixUnits + units + kLineEndUnits;
}

void CDumpLines::Flush() {
    if (m_used != 0 && m_blockFile >= 0) {
        const DWORD code = m_logger->AppendToFile(m_blockFile, m_block.data(), m_used);
        if (code != ERROR_SUCCESS)
            BlockFailed(code);
        else if (!m_diskFailing.empty())
            m_diskFailing.erase(m_blockFile);
    }
    m_used = 0;
    m_content = BlockContent();
}
