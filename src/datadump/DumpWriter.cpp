/*
 * Spreads dump items over lanes by dump id, each lane with its own writer thread, and limits the
 * data bytes that wait. Data reserves its bytes under m_cs, copies them outside the lock and
 * pushes the item; the lane's thread takes its whole queue at once, writes it through the lane's
 * CDumpLines and gives the bytes back, which can wake waiting callers. m_cs guards the queues, the
 * byte count and the skipped gaps. Open, Close and Discard use the same queues but do not wait for
 * room.
 */
#include "datadump/DumpWriter.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

// The hooks of a connection's reader and writer meet here: spin before the kernel.
const DWORD kSpinCount = 4000;

unsigned DefaultWriterThreads() {
    SYSTEM_INFO si = {};
    GetSystemInfo(&si);
    unsigned cores = si.dwNumberOfProcessors ? static_cast<unsigned>(si.dwNumberOfProcessors) : 1;
    return cores < CDumpWriter::kMaxWriterThreads ? cores : CDumpWriter::kMaxWriterThreads;
}

}  // namespace

CDumpWriter::CDumpWriter(CMvLogger* logger, size_t maxQueuedBytes, unsigned writerThreads)
    : m_logger(logger), m_maxQueuedBytes(maxQueuedBytes) {
    SetCriticalSectionSpinCount(m_cs.get(), kSpinCount);
    // Manual-reset, so one SetEvent ends every lane, and a thread busy with a batch still finds it
    // set at its next wait.
    m_hStop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const unsigned count = writerThreads ? writerThreads : DefaultWriterThreads();
    try {
        for (unsigned i = 0; i < count; ++i) {
            m_lanes.emplace_back(new Lane(this, logger));
            m_lanes.back()->hWake.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        }
    } catch (const std::exception&) {
        m_lanes.clear();  // Start reports it; nothing is queued meanwhile
    }
}

CDumpWriter::~CDumpWriter() { Stop(); }

DWORD CDumpWriter::Start() {
    if (!m_hStop || m_lanes.empty()) return ERROR_NOT_ENOUGH_MEMORY;
    for (const auto& lane : m_lanes)
        if (!lane->hWake) return ERROR_NOT_ENOUGH_MEMORY;
    if (m_bStarted) return ERROR_SUCCESS;
    {
        CsGuard guard(m_cs);
        m_writersRunning = m_lanes.size();
    }
    // Set before the loop, or the Stop after a failed start would return without joining the
    // threads already running.
    m_bStarted = true;
    for (size_t i = 0; i < m_lanes.size(); ++i) {
        DWORD err = StartThread(&CDumpWriter::ThreadProc, m_lanes[i].get(), kThreadRunning, &m_lanes[i]->thread);
        if (err != ERROR_SUCCESS) {
            {
                CsGuard guard(m_cs);
                // With 4 lanes and a failure at i = 2, the count drops to 2, and the two running
                // threads take off the rest as they end.
                m_writersRunning -= m_lanes.size() - i;  // those never started
            }
            Stop();
            return err;
        }
    }
    return ERROR_SUCCESS;
}

void CDumpWriter::Stop() {
    if (!m_bStarted) return;
    SetEvent(m_hStop.get());
    for (const auto& lane : m_lanes)
        if (lane->thread) lane->thread.Join();
    m_bStarted = false;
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
        // An entry count of 0 means the map has just made this record, so the gap's start time
        // comes from here.
        if (s.entries == 0) s.first = more.first;
        s.entries += more.entries;
        s.bytes += more.bytes;
    } catch (const std::exception&) {
    }
}

void CDumpWriter::Push(Item&& item) {
    if (m_lanes.empty()) return;
    Lane& lane = LaneOf(item.dumpId);
    bool wake = false;
    {
        CsGuard guard(m_cs);
        try {
            lane.items.push_back(std::move(item));
        } catch (const std::exception&) {
            return;
        }
        // The writer clears the flag under this lock when it finds its queue empty, so an item
        // pushed after that signals again and is not left lying.
        if (!lane.wakePending) {
            lane.wakePending = true;
            wake = true;
        }
    }
    // A burst of entries costs one signal: the thread takes them all. Only
    // the dump's own thread is woken.
    if (wake) SetEvent(lane.hWake.get());
}

// The limit is compared before the subtraction, which could wrap otherwise. With a limit of 100
// and 90 waiting, 10 more fit and 11 do not.
bool CDumpWriter::HasRoomLocked(DWORD length) const {
    // An entry larger than the limit still goes when nothing waits.
    return length == 0 || m_queuedBytes == 0 ||
           (m_queuedBytes < m_maxQueuedBytes && length <= m_maxQueuedBytes - m_queuedBytes);
}

void CDumpWriter::WaitForRoomLocked(DWORD length) {
    // With no lanes both counts are 0, hence the empty test. Before Start the running count is 0,
    // so a caller does not wait at all. The sleep gives up m_cs, so the writers can take entries
    // meanwhile; a timeout counts as a stall only if m_bytesTaken has not moved.
    while (!HasRoomLocked(length) && m_writersRunning == m_lanes.size() && !m_lanes.empty() && !m_bWriterStalled) {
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
        // Reserved before the copy, so that callers copying at the same time cannot pass the limit
        // together.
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
                // SkipLocked keeps the time of a record that exists, so the newer one is removed
                // first: 3 entries taken and 2 skipped meanwhile become 5 with the time of the 3,
                // and this entry makes 6.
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
        // Taken just to be thrown away, so that m_skipped keeps nothing for a dump that is gone.
        Skipped dropped;
        TakeSkippedLocked(dumpId, &dropped);
    }
    Push(std::move(item));
}

unsigned __stdcall CDumpWriter::ThreadProc(void* lane) {
    Lane* l = static_cast<Lane*>(lane);
    l->owner->Loop(*l);
    return 0;
}

void CDumpWriter::Loop(Lane& lane) {
    LoopUntilStopped(lane);
    // Whoever still waits for room goes on without the writers.
    CsGuard guard(m_cs);
    // A waiter compares this count with the number of lanes and stops waiting once they differ.
    --m_writersRunning;
    WakeAllConditionVariable(&m_room);
}

void CDumpWriter::LoopUntilStopped(Lane& lane) {
    HANDLE waits[2] = {m_hStop.get(), lane.hWake.get()};
    for (;;) {
        // If both events are set, the lower index, the stop event, is returned; the inner loop
        // still empties the queue before the thread ends.
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0 && r != WAIT_OBJECT_0 + 1) return;
        for (;;) {
            std::deque<Item> batch;
            {
                CsGuard guard(m_cs);
                // The swap leaves an empty queue behind, so callers can go on pushing while this
                // batch is written.
                batch.swap(lane.items);
                if (batch.empty()) {
                    lane.wakePending = false;
                    break;
                }
            }
            lane.lines.BeginBatch();
            for (Item& item : batch) {
                try {
                    lane.lines.Write(item);
                } catch (const std::exception&) {
                    // Out of memory for a name: this item is lost, the rest go on.
                }
                // Done even when Write threw, or the entry's bytes would take up room for good.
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
            lane.lines.Flush();
        }
        // Stop waits for everything queued before it.
        if (r == WAIT_OBJECT_0) return;
    }
}
