#include "datadump/DumpWriter.h"

#include "logging/LinePrefix.h"
#include "logging/MvLogger.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

namespace {

const wchar_t kTag[] = L"DUMP";
const wchar_t kLineEnd[] = L"\r\n";
const size_t kLineEndUnits = 2;
// The hooks of a connection's reader and writer meet here: spin before the kernel.
const DWORD kSpinCount = 4000;

}  // namespace

CDumpWriter::CDumpWriter(CMvLogger* logger, size_t maxQueuedBytes)
    : m_logger(logger),
      m_maxQueuedBytes(maxQueuedBytes),
      m_block(kBlockUnits),
      m_prefix(lineprefix::kCapacity) {
    SetCriticalSectionSpinCount(m_cs.get(), kSpinCount);
    m_hWake.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_hStop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

CDumpWriter::~CDumpWriter() { Stop(); }

DWORD CDumpWriter::Start() {
    if (!m_hWake || !m_hStop) return ERROR_NOT_ENOUGH_MEMORY;
    if (m_thread) return ERROR_SUCCESS;
    {
        CsGuard guard(m_cs);
        m_bWriterRunning = true;
    }
    DWORD err = StartThread(&CDumpWriter::ThreadProc, this, kThreadRunning, &m_thread);
    if (err != ERROR_SUCCESS) {
        CsGuard guard(m_cs);
        m_bWriterRunning = false;
    }
    return err;
}

void CDumpWriter::Stop() {
    if (!m_thread) return;
    SetEvent(m_hStop.get());
    m_thread.Join();
}

void CDumpWriter::TakeSkippedLocked(DWORD dumpId, Skipped* out) {
    if (m_skipped.empty()) return;
    auto it = m_skipped.find(dumpId);
    if (it == m_skipped.end()) return;
    *out = it->second;
    m_skipped.erase(it);
}

void CDumpWriter::SkipLocked(DWORD dumpId, const Skipped& more) {
    try {
        Skipped& s = m_skipped[dumpId];
        if (s.entries == 0) s.first = more.first;
        s.entries += more.entries;
        s.bytes += more.bytes;
    } catch (const std::exception&) {
    }
}

void CDumpWriter::Push(Item&& item) {
    bool wake = false;
    {
        CsGuard guard(m_cs);
        try {
            m_items.push_back(std::move(item));
        } catch (const std::exception&) {
            return;
        }
        if (!m_bWakePending) {
            m_bWakePending = true;
            wake = true;
        }
    }
    // A burst of entries costs one signal: the thread takes them all.
    if (wake) SetEvent(m_hWake.get());
}

bool CDumpWriter::HasRoomLocked(DWORD length) const {
    // An entry larger than the limit still goes when nothing waits.
    return length == 0 || m_queuedBytes == 0 ||
           (m_queuedBytes < m_maxQueuedBytes && length <= m_maxQueuedBytes - m_queuedBytes);
}

void CDumpWriter::WaitForRoomLocked(DWORD length) {
    while (!HasRoomLocked(length) && m_bWriterRunning && !m_bWriterStalled) {
        const ULONGLONG before = m_bytesTaken;
        ++m_roomWaiters;
        BOOL woken = SleepConditionVariableCS(&m_room, m_cs.get(), kStallMs);
        --m_roomWaiters;
        if (!woken && m_bytesTaken == before) m_bWriterStalled = true;
    }
}

void CDumpWriter::TakenLocked(DWORD length, bool* wakeWaiters) {
    m_queuedBytes -= length;
    m_bytesTaken += length;
    m_bWriterStalled = false;
    // Waiters are woken once half the queue is free, not for every entry.
    if (m_roomWaiters != 0 && m_queuedBytes <= m_maxQueuedBytes / 2) *wakeWaiters = true;
}

void CDumpWriter::Open(DWORD dumpId, const std::wstring& namePart, std::vector<std::wstring> header) {
    try {
        Item item;
        item.kind = Kind::kOpen;
        item.dumpId = dumpId;
        item.name = namePart;
        item.header = std::move(header);
        Push(std::move(item));
    } catch (const std::exception&) {
    }
}

void CDumpWriter::Data(DWORD dumpId, DWORD direction, const dumpformat::Elapsed& at, const void* data,
                       DWORD length) {
    Skipped self;
    self.entries = 1;
    self.bytes = length;
    self.first = at;
    Item item;
    item.kind = Kind::kData;
    item.dumpId = dumpId;
    item.direction = direction;
    item.at = at;
    item.length = length;
    {
        CsGuard guard(m_cs);
        WaitForRoomLocked(length);
        if (!HasRoomLocked(length)) {
            SkipLocked(dumpId, self);
            return;
        }
        m_queuedBytes += length;
        TakeSkippedLocked(dumpId, &item.skipped);
    }
    if (length != 0) {
        item.data = OwnedMalloc(length);
        if (!item.data) {
            CsGuard guard(m_cs);
            m_queuedBytes -= length;
            // The gap taken above is older than anything skipped meanwhile.
            if (item.skipped.entries) {
                Skipped older = item.skipped;
                auto it = m_skipped.find(dumpId);
                if (it != m_skipped.end()) {
                    older.entries += it->second.entries;
                    older.bytes += it->second.bytes;
                    m_skipped.erase(it);
                }
                SkipLocked(dumpId, older);
            }
            SkipLocked(dumpId, self);
            return;
        }
        std::memcpy(item.data.get(), data, length);
    }
    Push(std::move(item));
}

void CDumpWriter::Close(DWORD dumpId, const dumpformat::Elapsed& at) {
    Item item;
    item.kind = Kind::kClose;
    item.dumpId = dumpId;
    item.at = at;
    {
        CsGuard guard(m_cs);
        TakeSkippedLocked(dumpId, &item.skipped);
    }
    Push(std::move(item));
}

void CDumpWriter::Discard(DWORD dumpId) {
    Item item;
    item.kind = Kind::kDiscard;
    item.dumpId = dumpId;
    {
        CsGuard guard(m_cs);
        Skipped dropped;
        TakeSkippedLocked(dumpId, &dropped);
    }
    Push(std::move(item));
}

unsigned __stdcall CDumpWriter::ThreadProc(void* self) {
    static_cast<CDumpWriter*>(self)->Loop();
    return 0;
}

void CDumpWriter::Loop() {
    LoopUntilStopped();
    // Whoever still waits for room goes on without the writer.
    CsGuard guard(m_cs);
    m_bWriterRunning = false;
    WakeAllConditionVariable(&m_room);
}

void CDumpWriter::LoopUntilStopped() {
    HANDLE waits[2] = {m_hStop.get(), m_hWake.get()};
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0 && r != WAIT_OBJECT_0 + 1) return;
        for (;;) {
            std::deque<Item> batch;
            {
                CsGuard guard(m_cs);
                batch.swap(m_items);
                if (batch.empty()) {
                    m_bWakePending = false;
                    break;
                }
            }
            // The prefix width may have grown since the last batch.
            m_prefixUnits = m_logger->LinePrefix(kTag, m_prefix.data());
            for (Item& item : batch) {
                try {
                    Write(item);
                } catch (const std::exception&) {
                    // Out of memory for a name or a map entry: this item is lost, the rest go on.
                }
                if (item.length != 0 && item.data) {
                    bool wake = false;
                    {
                        CsGuard guard(m_cs);
                        TakenLocked(item.length, &wake);
                    }
                    if (wake) WakeAllConditionVariable(&m_room);
                }
                item.data.reset();
            }
            Flush();
        }
        // Stop waits for everything queued before it.
        if (r == WAIT_OBJECT_0) return;
    }
}

void CDumpWriter::Write(Item& item) {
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
        if (item.skipped.entries) WriteSkipped(fileId, item.skipped);
        wchar_t text[dumpformat::kShortTextUnits];
        _snwprintf(text, dumpformat::kShortTextUnits - 1, L"%s\t%u bytes", item.direction == 0 ? L"WRITE" : L"READ",
                   item.length);
        text[dumpformat::kShortTextUnits - 1] = 0;
        WriteEntry(fileId, item.at, text);
        if (item.data) WriteHex(fileId, item.data.get(), item.length);
        break;
    }
    case Kind::kClose:
        if (item.skipped.entries) WriteSkipped(fileId, item.skipped);
        WriteEntry(fileId, item.at, L"CONNECTION CLOSED");
        Flush();
        m_files.erase(it);
        // A closed connection keeps no file, no handle and no writer thread.
        m_logger->RemoveLogFile(fileId);
        break;
    case Kind::kDiscard: {
        Flush();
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

void CDumpWriter::WriteSkipped(int fileId, const Skipped& skipped) {
    wchar_t text[dumpformat::kShortTextUnits * 2];
    _snwprintf(text, dumpformat::kShortTextUnits * 2 - 1, L"NOT DUMPED\t%u entries, %I64u bytes", skipped.entries,
               skipped.bytes);
    text[dumpformat::kShortTextUnits * 2 - 1] = 0;
    WriteEntry(fileId, skipped.first, text);
}

void CDumpWriter::WriteEntry(int fileId, const dumpformat::Elapsed& at, const wchar_t* text) {
    Line(fileId, L"", 0);
    wchar_t elapsed[dumpformat::kShortTextUnits];
    dumpformat::FormatElapsed(at, elapsed);
    wchar_t line[dumpformat::kShortTextUnits * 4];
    int n = _snwprintf(line, dumpformat::kShortTextUnits * 4 - 1, L"%-30s%s", elapsed, text);
    line[dumpformat::kShortTextUnits * 4 - 1] = 0;
    Line(fileId, line, n < 0 ? wcslen(line) : static_cast<size_t>(n));
}

void CDumpWriter::WriteHex(int fileId, const BYTE* data, DWORD length) {
    for (DWORD at = 0; at < length; at += dumpformat::kBytesPerLine) {
        DWORD count = length - at < dumpformat::kBytesPerLine ? length - at : dumpformat::kBytesPerLine;
        Reserve(fileId, dumpformat::kHexLineUnits);
        wchar_t* p = m_block.data() + m_used;
        std::wmemcpy(p, m_prefix.data(), m_prefixUnits);
        p += m_prefixUnits;
        p += dumpformat::HexLine(data + at, count, p);
        *p++ = L'\r';
        *p++ = L'\n';
        m_used = static_cast<size_t>(p - m_block.data());
    }
}

void CDumpWriter::Reserve(int fileId, size_t units) {
    if (m_blockFile != fileId) {
        Flush();
        m_blockFile = fileId;
    }
    if (m_used + m_prefixUnits + units + kLineEndUnits > m_block.size()) Flush();
}

void CDumpWriter::Line(int fileId, const wchar_t* text, size_t units) {
    // Texts here are short (header lines, entries); the block holds any of them behind any prefix.
    const size_t room = m_block.size() - m_prefixUnits - kLineEndUnits;
    if (units > room) units = room;
    Reserve(fileId, units);
    wchar_t* p = m_block.data() + m_used;
    std::wmemcpy(p, m_prefix.data(), m_prefixUnits);
    p += m_prefixUnits;
    if (units) std::wmemcpy(p, text, units);
    p += units;
    std::wmemcpy(p, kLineEnd, kLineEndUnits);
    m_used += m_prefixUnits + units + kLineEndUnits;
}

void CDumpWriter::Flush() {
    if (m_used != 0 && m_blockFile >= 0) m_logger->AppendToFile(m_blockFile, m_block.data(), m_used);
    m_used = 0;
}
