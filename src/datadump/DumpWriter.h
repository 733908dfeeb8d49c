// The dump files are written on one thread of the dump's own. The hooks only
// queue what happened (a copy of the bytes and the time it happened), so the
// traffic does not wait for the formatting or the disk while the queue has
// room. A full queue holds the data path back until the writer makes room, so
// every byte is dumped; only when the writer is not running, or takes nothing
// for kStallMs, is data left out, and the file says so where the gap is. A
// connection's file is closed after its last entry.
#pragma once

#include "common/Locks.h"
#include "common/OwnedHandle.h"
#include "common/OwnedMalloc.h"
#include "common/Thread.h"
#include "datadump/DumpFormat.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

class CMvLogger;

class CDumpWriter {
public:
    // A hex dump is about 16 times its data, so a busy connection outruns any
    // disk: this much data may wait for the writer (a burst); more waits for room.
    static const size_t kDefaultMaxQueuedBytes = 16u << 20;
    // A writer that takes nothing for this long is stalled (a dead disk): the
    // traffic goes on without the dump rather than hang with it.
    static const DWORD kStallMs = 30000;

    // logger: the dump logger, not owned; it outlives the writer.
    CDumpWriter(CMvLogger* logger, size_t maxQueuedBytes);
    ~CDumpWriter();
    CDumpWriter(const CDumpWriter&) = delete;
    CDumpWriter& operator=(const CDumpWriter&) = delete;

    // Starts the thread (what was queued before waits for it); 0 or the Win32 error.
    DWORD Start();
    // Everything queued is written, then the thread ends.
    void Stop();

    // A dump begins: its file is added under the name part, the header lines go first.
    void Open(DWORD dumpId, const std::wstring& namePart, std::vector<std::wstring> header);
    // One entry: the bytes read (direction not 0) or written (0), at the time given.
    void Data(DWORD dumpId, DWORD direction, const dumpformat::Elapsed& at, const void* data, DWORD length);
    // The last entry, "CONNECTION CLOSED"; then the file is closed.
    void Close(DWORD dumpId, const dumpformat::Elapsed& at);
    // The dump is dropped and its file deleted.
    void Discard(DWORD dumpId);

private:
    enum class Kind { kOpen, kData, kClose, kDiscard };
    // Entries left out since the last one queued for a dump.
    struct Skipped {
        DWORD entries = 0;
        ULONGLONG bytes = 0;
        dumpformat::Elapsed first;
    };
    struct Item {
        Kind kind = Kind::kData;
        DWORD dumpId = 0;
        DWORD direction = 0;
        dumpformat::Elapsed at;
        Skipped skipped;
        OwnedMalloc data;
        DWORD length = 0;
        std::wstring name;
        std::vector<std::wstring> header;
    };

    // m_cs held.
    void TakeSkippedLocked(DWORD dumpId, Skipped* out);
    // Adds to the dump's gap; its first time stays the earliest.
    void SkipLocked(DWORD dumpId, const Skipped& more);
    void Push(Item&& item);
    // m_cs held: whether an entry of this length fits beside what waits.
    bool HasRoomLocked(DWORD length) const;
    // m_cs held: waits until the entry fits, the writer is gone or stalled.
    void WaitForRoomLocked(DWORD length);
    // m_cs held: the writer took an entry off the queue.
    void TakenLocked(DWORD length, bool* wakeWaiters);
    static unsigned __stdcall ThreadProc(void* self);
    void Loop();
    void LoopUntilStopped();
    // The writer's side.
    void Write(Item& item);
    void WriteSkipped(int fileId, const Skipped& skipped);
    void WriteEntry(int fileId, const dumpformat::Elapsed& at, const wchar_t* text);
    void WriteHex(int fileId, const BYTE* data, DWORD length);
    // Room for one line of this many units after the prefix.
    void Reserve(int fileId, size_t units);
    void Line(int fileId, const wchar_t* text, size_t units);
    void Flush();

    CMvLogger* const m_logger;
    const size_t m_maxQueuedBytes;

    CriticalSection m_cs;
    std::deque<Item> m_items;
    size_t m_queuedBytes = 0;
    std::map<DWORD, Skipped> m_skipped;
    CONDITION_VARIABLE m_room = CONDITION_VARIABLE_INIT;  // the queue has room again
    unsigned m_roomWaiters = 0;
    bool m_bWriterRunning = false;
    bool m_bWriterStalled = false;
    ULONGLONG m_bytesTaken = 0;  // progress, so a waiter can tell a stall from a long wait
    bool m_bWakePending = false;  // set when the thread was signalled and has not found the queue empty since
    OwnedHandle m_hWake;          // auto-reset
    OwnedHandle m_hStop;          // manual-reset
    OwnedThread m_thread;

    // The thread's own: the file of each dump, and lines waiting for one write.
    std::map<DWORD, int> m_files;
    // Lines gathered for one write (256 KiB): the writes, not the
    // formatting, are most of what this thread spends its time on.
    static const size_t kBlockUnits = 131072;
    std::vector<wchar_t> m_block;
    size_t m_used = 0;
    int m_blockFile = -1;
    std::vector<wchar_t> m_prefix;
    size_t m_prefixUnits = 0;
};
