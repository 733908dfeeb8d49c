/*
 * Turns queued dump items into prefixed text lines and gathers them in one block, which goes to
 * the logger when the target file changes, when the next line would not fit, or on Flush. Write
 * finds an item's file by dump id: kOpen enters it in m_files, kClose and kDiscard take it out.
 * BeginBatch has to run before the first Write, as the prefix is empty until then. Full hex lines
 * left from earlier blocks are reused in place, so anything else put there goes through
 * Overwriting first.
 */
#include "datadump/DumpLines.h"

#include "logging/LinePrefix.h"
#include "logging/MvLogger.h"

#include <cwchar>

namespace {

const wchar_t kTag[] = L"DUMP";
const wchar_t kLineEnd[] = L"\r\n";
const size_t kLineEndUnits = 2;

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
            // Later items find the file through this entry alone; if it cannot be made, the new
            // file is taken back at once, as nothing could close it later.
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
        if (item.skipped.entries) WriteSkipped(fileId, item.skipped);
        WCHAR text[dumpformat::kShortTextUnits];
        dumpformat::DataEntryText(item.direction, item.length, text);
        WriteEntry(fileId, item.at, text);
        if (item.data) WriteHex(fileId, item.data.get(), item.length);
        break;
    }
    case Kind::kClose:
        if (item.skipped.entries) WriteSkipped(fileId, item.skipped);
        WriteEntry(fileId, item.at, L"CONNECTION CLOSED");
        // The block may still hold lines for this id, which must reach the logger before the id is
        // removed.
        Flush();
        m_files.erase(it);
        // A closed connection keeps no file, no handle and no writer thread.
        m_logger->RemoveLogFile(fileId);
        break;
    case Kind::kDiscard: {
        Flush();
        m_files.erase(it);
        // The name is asked for while the id still exists, and the deletion comes last because an
        // open handle can make DeleteFileW fail.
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
        // Reserve may flush and set m_used to 0, so the write position is taken after it.
        Reserve(fileId, dumpformat::kHexLineUnits);
        wchar_t* p = m_block.data() + m_used;
        const bool full = count == dumpformat::kBytesPerLine;
        // An entry's text can move m_used off the multiples of the stride; lines are then built in
        // full until it is on one again, such as 0 after a Flush.
        if (full && m_used % stride == 0 && m_used + stride <= m_fullLines) {
            dumpformat::FullHexLineBytes(data + at, p + m_prefixUnits);
            m_used += stride;
            continue;
        }
        Overwriting();
        // m_fullLines grows by a line that starts exactly at its end, which keeps the region free
        // of gaps.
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
    if (m_used != 0 && m_blockFile >= 0) m_logger->AppendToFile(m_blockFile, m_block.data(), m_used);
    // m_fullLines stays as it is: the text is still in the block for the next lines to reuse.
    m_used = 0;
}
