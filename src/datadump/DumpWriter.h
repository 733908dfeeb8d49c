// The dump files are written on a few threads of the dump's own. The hooks
// only queue what happened (a copy of the bytes and the time it happened), so
// the traffic does not wait for the formatting or the disk while the queue has
// room. A full queue holds the data path back until the writers make room, so
// every byte is dumped; only when the writers are not running, or take nothing
// for kStallMs, is data left out, and the file says so where the gap is. A
// connection's file is closed after its last entry.
//
// Each dump belongs to exactly one writer thread (by its id), which keeps the
// entries of a file in their order while several files are written at once.
// A thread is woken only for its own dumps, so an idle one costs the data
// path nothing, and the threads are fixed in number: an open dump costs none.
#pragma once

#include "common/Locks.h"
#include "common/OwnedHandle.h"
#include "common/Thread.h"
#include "datadump/DumpLines.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CMvLogger;

class CDumpWriter {
public:
    // A hex dump is about 16 times its data, so a busy connection outruns any
    // disk: this much data may wait for the writers (a burst); more waits for room.
    static const size_t kDefaultMaxQueuedBytes = 16u << 20;
    // A writer that takes nothing for this long is stalled (a dead disk): the
    // traffic goes on without the dump rather than hang with it.
    static const DWORD kStallMs = 30000;
    // Writer threads when none are asked for: one per core, at most this many.
    static const unsigned kMaxWriterThreads = 4;

    // logger: the dump logger, not owned; it outlives the writer.
    // writerThreads: 0 for the default.
    CDumpWriter(CMvLogger* logger, size_t maxQueuedBytes, unsigned writerThreads = 0);
    ~CDumpWriter();
    CDumpWriter(const CDumpWriter&) = delete;
    CDumpWriter& operator=(const CDumpWriter&) = delete;

    // Starts the threads (what was queued before waits for them); 0 or the Win32 error.
    DWORD Start();
    // Everything queued is written, then the threads end.
    void Stop();
    unsigned WriterThreads() const { return static_cast<unsigned>(m_lanes.size()); }

    // A dump begins: its file is added under the name part, the header lines go first.
    void Open(DWORD dumpId, const std::wstring& namePart, std::vector<std::wstring> header);
    // One entry: the bytes read (direction not 0) or written (0), at the time given.
    void Data(DWORD dumpId, DWORD direction, const dumpformat::Elapsed& at, const void* data, DWORD length);
    // The last entry, "CONNECTION CLOSED"; then the file is closed.
    void Close(DWORD dumpId, const dumpformat::Elapsed& at);
    // The dump is dropped and its file deleted.
    void Discard(DWORD dumpId);

private:
    using Item = DumpItem;
    using Kind = DumpItem::Kind;
    using Skipped = DumpSkipped;

    // One writer thread and the dumps it owns.
    struct Lane {
        Lane(CDumpWriter* writer, CMvLogger* logger) : owner(writer), lines(logger) {}
        CDumpWriter* const owner;
        std::deque<Item> items;   // m_cs
        bool wakePending = false;  // m_cs: signalled and not found its queue empty since
        OwnedHandle hWake;         // auto-reset
        OwnedThread thread;
        CDumpLines lines;  // the thread's own
    };

    Lane& LaneOf(DWORD dumpId) { return *m_lanes[dumpId % m_lanes.size()]; }
    // m_cs held.
    void TakeSkippedLocked(DWORD dumpId, Skipped* out);
    // Adds to the dump's gap; its first time stays the earliest.
    void SkipLocked(DWORD dumpId, const Skipped& more);
    void Push(Item&& item);
    // m_cs held: whether an entry of this length fits beside what waits.
    bool HasRoomLocked(DWORD length) const;
    // m_cs held: waits until the entry fits, a writer is gone or they stalled.
    void WaitForRoomLocked(DWORD length);
    // m_cs held: a writer took an entry off the queue.
    void TakenLocked(DWORD length, bool* wakeWaiters);
    static unsigned __stdcall ThreadProc(void* lane);
    void Loop(Lane& lane);
    void LoopUntilStopped(Lane& lane);

    CMvLogger* const m_logger;
    const size_t m_maxQueuedBytes;

    CriticalSection m_cs;
    std::vector<std::unique_ptr<Lane>> m_lanes;
    size_t m_queuedBytes = 0;  // of all lanes: the limit is one for the process
    std::map<DWORD, Skipped> m_skipped;
    CONDITION_VARIABLE m_room = CONDITION_VARIABLE_INIT;  // the queue has room again
    unsigned m_roomWaiters = 0;
    size_t m_writersRunning = 0;  // a lane without its thread never makes room
    bool m_bWriterStalled = false;
    ULONGLONG m_bytesTaken = 0;  // progress, so a waiter can tell a stall from a long wait
    OwnedHandle m_hStop;         // manual-reset
    bool m_bStarted = false;
};
