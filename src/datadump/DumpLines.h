// The writer side of the dump: one writer thread's dumps, each entry turned
// into whole lines in one write block and handed to the dump logger's file.
// Only its own thread touches it, so nothing here takes a lock.
#pragma once

#include "common/OwnedMalloc.h"
#include "datadump/DumpFormat.h"

#include <map>
#include <set>
#include <string>
#include <vector>

class CMvLogger;

// Entries left out since the last one queued for a dump.
struct DumpSkipped {
    DWORD entries = 0;
    ULONGLONG bytes = 0;
    dumpformat::Elapsed first;
};

// One thing that happened to a dump, as queued for its writer.
struct DumpItem {
    enum class Kind { kOpen, kData, kClose, kDiscard };
    Kind kind = Kind::kData;
    DWORD dumpId = 0;
    DWORD direction = 0;
    dumpformat::Elapsed at;
    DumpSkipped skipped;
    OwnedMalloc data;
    DWORD length = 0;
    std::wstring name;
    std::vector<std::wstring> header;
};

class CDumpLines {
public:
    // logger: the dump logger, not owned; it outlives this.
    explicit CDumpLines(CMvLogger* logger);
    CDumpLines(const CDumpLines&) = delete;
    CDumpLines& operator=(const CDumpLines&) = delete;

    // Before a batch of items: the prefix width may have grown since the last one.
    void BeginBatch();
    // Throws std::bad_alloc when a name cannot be made (the item is lost).
    void Write(DumpItem& item);
    // What the block holds goes to its file.
    void Flush();

private:
    // What the block in hand holds of the dump's entries: what its file
    // misses if the block's write fails.
    struct BlockContent {
        DumpSkipped lost;
        bool hasFirst = false;
        bool touchesEntry = false;  // a line of the current entry is in it
    };

    void WriteSkipped(int fileId, const DumpSkipped& skipped);
    // A data entry's lines begin: its entry line goes next.
    void BeginEntry(const dumpformat::Elapsed& at);
    // A line of the current entry, carrying this many of its bytes, went into the block.
    void EntryLine(DWORD bytes);
    void Lost(const DumpSkipped& more, const dumpformat::Elapsed& first);
    // A gap the file has not shown yet and the one the item brings, as one mark before its entry.
    void WriteGaps(int fileId, DumpItem& item);
    // The block's write failed with code: its content joins the file's gap.
    void BlockFailed(DWORD code);
    void WriteEntry(int fileId, const dumpformat::Elapsed& at, const wchar_t* text);
    void WriteHex(int fileId, const BYTE* data, DWORD length);
    // Room for one line of this many units after the prefix.
    void Reserve(int fileId, size_t units);
    void Line(int fileId, const wchar_t* text, size_t units);
    // Units of one full hex line in the block, prefix and line end included.
    size_t FullLineUnits() const;
    // Something other than a full hex line goes to the block from m_used on.
    void Overwriting();

    CMvLogger* const m_logger;
    // The file of each of this thread's dumps.
    std::map<DWORD, int> m_files;
    // Lines gathered for one write (256 KiB): the writes, not the
    // formatting, are most of what a writer thread spends its time on.
    static const size_t kBlockUnits = 131072;
    std::vector<wchar_t> m_block;
    size_t m_used = 0;
    int m_blockFile = -1;
    std::vector<wchar_t> m_prefix;
    size_t m_prefixUnits = 0;
    std::vector<wchar_t> m_nextPrefix;
    // The block's first m_fullLines units are full hex lines from offset 0 on,
    // still with their prefix, blanks and line ends: a full line written into
    // one of them again needs only its pairs and characters. Most lines of a
    // busy dump fall there, as every block after an entry's first holds only
    // full lines.
    size_t m_fullLines = 0;

    BlockContent m_content;
    dumpformat::Elapsed m_entryAt;
    bool m_inEntry = false;
    bool m_entryCounted = false;  // a failed block counted the current entry already
    // Per file: what a failed write left out and no mark shows yet. Marked
    // before the file's next entry, once the disk takes bytes again.
    std::map<int, DumpSkipped> m_diskGaps;
    // Files whose last write failed: the failure is logged once, not per block.
    std::set<int> m_diskFailing;
};
