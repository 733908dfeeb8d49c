#include "pipe/ReceiveQueue.h"

#include "pipe/PipeFraming.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

using pipewire::kFrameLengthSize;
using pipewire::ReadDword;

// Released segments come back from either side (and from held messages):
// standard ones, and the last oversize one (a service that sends one large
// message tends to send more). References: the queue's, and one per live
// segment; once the queue is gone, released segments are freed.
struct CReceiveQueue::Pool {
    std::atomic<LONG> refs{1};
    CriticalSection cs;
    DWORD segmentSize = 0;
    bool queueGone = false;
    Segment* spare[kMaxSpareSegments] = {};
    DWORD nSpare = 0;
    Segment* spareOversize = nullptr;
    std::atomic<LONG> live{0};
};

// A segment's header, then its bytes. References: the reader's while it
// reads into the segment (or holds it for an oversize frame), one per
// queued message in it and one per held message.
struct CReceiveQueue::Segment {
    std::atomic<LONG> refs;
    DWORD capacity;
    Pool* pool;
    BYTE* bytes() { return reinterpret_cast<BYTE*>(this + 1); }
};

namespace {

const size_t kFirstEntries = 16;
const DWORD kPageSize = 4096;

}  // namespace

CReceiveQueue::CReceiveQueue(DWORD segmentSize, DWORD minReadRoom)
    : m_cbSegment(std::max<DWORD>(segmentSize, 2 * kFrameLengthSize)),
      m_cbMinRoom(std::min(std::max<DWORD>(minReadRoom, 1), m_cbSegment)),
      m_pool(new Pool) {
    m_pool->segmentSize = m_cbSegment;
}

CReceiveQueue::~CReceiveQueue() {
    Clear();
    DropOversize();
    if (m_current) Release(m_current);
    m_current = nullptr;
    Pool* pool = m_pool;
    {
        CsGuard guard(pool->cs);
        pool->queueGone = true;
        for (DWORD i = 0; i < pool->nSpare; ++i) Free(pool->spare[i]);
        pool->nSpare = 0;
        if (pool->spareOversize) Free(pool->spareOversize);
        pool->spareOversize = nullptr;
    }
    if (pool->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pool;
}

LONG CReceiveQueue::LiveSegments() const { return m_pool->live.load(); }

// ---- segments ----

CReceiveQueue::Segment* CReceiveQueue::TakeSegment(DWORD capacity) {
    Segment* segment = nullptr;
    Pool* pool = m_pool;
    {
        CsGuard guard(pool->cs);
        if (capacity == m_cbSegment && pool->nSpare > 0) {
            segment = pool->spare[--pool->nSpare];
        } else if (capacity > m_cbSegment && pool->spareOversize && pool->spareOversize->capacity >= capacity) {
            segment = pool->spareOversize;
            pool->spareOversize = nullptr;
        }
    }
    if (!segment) {
        if (capacity > 0xFFFFFFFFu - sizeof(Segment)) return nullptr;
        segment = static_cast<Segment*>(std::malloc(sizeof(Segment) + capacity));
        if (!segment) return nullptr;
        new (&segment->refs) std::atomic<LONG>(0);
        segment->capacity = capacity;
        segment->pool = pool;
        pool->refs.fetch_add(1, std::memory_order_relaxed);
        ++pool->live;
        Prefault(segment);
    }
    segment->refs.store(1, std::memory_order_relaxed);
    return segment;
}

void CReceiveQueue::Prefault(Segment* segment) {
    // A page first met by a pipe read is faulted in by the read's copy, many
    // times dearer (about 1 ms for a fresh 256 KiB segment here, against
    // 0.1 ms touched first), and the service's writes wait meanwhile.
    volatile BYTE* bytes = segment->bytes();
    for (DWORD at = 0; at < segment->capacity; at += kPageSize) bytes[at] = 0;
}

void CReceiveQueue::Free(Segment* segment) {
    Pool* pool = segment->pool;
    --pool->live;
    std::free(segment);
    // The pool's lock is not held here: only Recycle frees the last segment
    // of a pool whose queue is gone, after leaving it.
    if (pool->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pool;
}

bool CReceiveQueue::OnlyHolder(Segment* segment) {
    // Acquire: the last taker's reads of the bytes are done before the
    // reader writes over them (its release is the decrement).
    return segment->refs.load(std::memory_order_acquire) == 1;
}

void CReceiveQueue::Release(Segment* segment) { Release(segment, 1); }

void CReceiveQueue::Release(Segment* segment, LONG n) {
    if (segment->refs.fetch_sub(n, std::memory_order_acq_rel) == n) Recycle(segment);
}

void CReceiveQueue::Recycle(Segment* segment) {
    Pool* pool = segment->pool;
    Segment* unused = segment;
    {
        CsGuard guard(pool->cs);
        if (pool->queueGone) {
            // Nobody takes segments from this pool any more.
        } else if (segment->capacity == pool->segmentSize) {
            if (pool->nSpare < kMaxSpareSegments) {
                pool->spare[pool->nSpare++] = segment;
                unused = nullptr;
            }
        } else {
            unused = pool->spareOversize;
            pool->spareOversize = segment;
        }
    }
    if (unused) Free(unused);
}

// ---- reader side ----

CReceiveQueue::Frame CReceiveQueue::Next() {
    Frame frame = {kNeedBytes, 0, nullptr, 0};
    // The length word stays staged until the whole frame is in, so an incomplete frame is simply
    // looked at again after the next Commit.
    if (!m_current || Staged() < kFrameLengthSize) return frame;
    const DWORD length = ReadDword(m_current->bytes(), m_start);
    if (length == 0) {
        m_start += kFrameLengthSize;
        frame.step = kFrame;
        return frame;
    }
    frame.length = length;
    // The length word shares the segment with its message: with 262144 bytes, a message of 262140
    // still fits and 262141 is oversize.
    if (length > m_cbSegment - kFrameLengthSize) {
        frame.step = kOversize;
        return frame;
    }
    if (Staged() - kFrameLengthSize < length) return frame;
    frame.step = kFrame;
    frame.segment = m_current;
    frame.offset = m_start + kFrameLengthSize;
    m_start += kFrameLengthSize + length;
    return frame;
}

bool CReceiveQueue::MoveStaged() {
    const DWORD staged = Staged();
    if (OnlyHolder(m_current)) {
        // Nothing queued reads this segment any more: move within it.
        if (staged) memmove(m_current->bytes(), m_current->bytes() + m_start, staged);
    } else {
        Segment* fresh = TakeSegment(m_cbSegment);
        if (!fresh) return false;
        if (staged) memcpy(fresh->bytes(), m_current->bytes() + m_start, staged);
        // Let go only after the copy: without the reader's reference the segment could be recycled
        // while its bytes are still needed.
        Release(m_current);
        m_current = fresh;
    }
    m_start = 0;
    m_end = staged;
    return true;
}

BYTE* CReceiveQueue::Space(DWORD* room) {
    *room = 0;
    if (!m_current) {
        m_current = TakeSegment(m_cbSegment);
        if (!m_current) return nullptr;
        m_start = m_end = 0;
    }
    // With m_start at 0 no move could gain room, and a front frame that is not oversize fits from
    // there anyway.
    if (m_start > 0) {
        const DWORD staged = Staged();
        // Bytes the front frame needs in one piece (not oversize: Next said so first).
        const DWORD need = staged >= kFrameLengthSize ? kFrameLengthSize + ReadDword(m_current->bytes(), m_start)
                                                      : kFrameLengthSize;
        const bool frameFits = m_cbSegment - m_start >= need;
        // With the default sizes, staged bytes ending at 200000 leave 62144 bytes, less than the
        // 65536 wanted, so the unfinished frame moves.
        const bool roomy = m_cbSegment - m_end >= m_cbMinRoom;
        // Everything handed over has been taken: the segment starts over at no cost.
        const bool drained = staged == 0 && OnlyHolder(m_current);
        if ((drained || !frameFits || !roomy) && !MoveStaged()) return nullptr;
    }
    *room = m_cbSegment - m_end;
    return m_current->bytes() + m_end;
}

void CReceiveQueue::Commit(DWORD n) {
    if (!m_current) return;
    m_end += std::min(n, m_cbSegment - m_end);
}

BYTE* CReceiveQueue::TakeOversize(DWORD* have) {
    *have = 0;
    if (!m_current || Staged() < kFrameLengthSize) return nullptr;
    const DWORD length = ReadDword(m_current->bytes(), m_start);
    if (length <= m_cbSegment - kFrameLengthSize) return nullptr;
    Segment* segment = TakeSegment(length);
    if (!segment) return nullptr;
    const DWORD staged = std::min(Staged() - kFrameLengthSize, length);
    if (staged) memcpy(segment->bytes(), m_current->bytes() + m_start + kFrameLengthSize, staged);
    // Reached only once the new segment is there; a failed allocation leaves the frame staged. An
    // oversize frame is longer than anything that can be staged, so this empties the stage.
    m_start += kFrameLengthSize + staged;
    DropOversize();
    m_oversize = segment;
    m_oversizeLength = length;
    *have = staged;
    return segment->bytes();
}

CReceiveQueue::Frame CReceiveQueue::OversizeFrame() const {
    return Frame{kFrame, m_oversizeLength, m_oversize, 0};
}

void CReceiveQueue::DropOversize() {
    if (m_oversize) Release(m_oversize);
    m_oversize = nullptr;
    m_oversizeLength = 0;
}

// ---- queue side ----

void CReceiveQueue::GrowEntries() {
    // Allocates before touching the ring, so a throw leaves it intact. The entries are then laid
    // out from slot 0: with 16 full slots and the head at 5, slot 5 goes to 0 and slot 0 to 11.
    std::vector<Entry> grown(std::max(kFirstEntries, m_entries.size() * 2));
    for (size_t i = 0; i < m_count; ++i) grown[i] = m_entries[(m_head + i) % m_entries.size()];
    m_entries.swap(grown);
    m_head = 0;
}

void CReceiveQueue::Push(const Frame& frame) {
    if (!frame.segment || frame.length == 0) return;
    if (m_count == m_entries.size()) GrowEntries();
    frame.segment->refs.fetch_add(1, std::memory_order_relaxed);
    m_entries[(m_head + m_count) % m_entries.size()] = Entry{frame.segment, frame.offset, frame.length};
    ++m_count;
}

void CReceiveQueue::Push(const Frame* frames, size_t count) {
    // Room first: a failure changes nothing.
    while (m_entries.size() - m_count < count) GrowEntries();
    Segment* run = nullptr;
    LONG runLength = 0;
    for (size_t i = 0; i < count; ++i) {
        const Frame& frame = frames[i];
        if (!frame.segment || frame.length == 0) continue;
        // A segment's reference count is shared with the thread that
        // releases it: one add per run, not one per frame.
        if (frame.segment != run) {
            if (run) run->refs.fetch_add(runLength, std::memory_order_relaxed);
            run = frame.segment;
            runLength = 0;
        }
        ++runLength;
        m_entries[(m_head + m_count) % m_entries.size()] = Entry{frame.segment, frame.offset, frame.length};
        ++m_count;
    }
    if (run) run->refs.fetch_add(runLength, std::memory_order_relaxed);
}

DWORD CReceiveQueue::FrontSize() const {
    if (m_count == 0) return 0;
    return m_entries[m_head].length - m_frontTaken;
}

const BYTE* CReceiveQueue::Front(DWORD* length, DWORD* taken) const {
    *length = 0;
    *taken = 0;
    if (m_count == 0) return nullptr;
    const Entry& e = m_entries[m_head];
    *length = e.length;
    *taken = m_frontTaken;
    return e.segment->bytes() + e.offset;
}

void CReceiveQueue::Consume(DWORD n) {
    if (m_count == 0) return;
    // Never runs over into the next message: with 100 bytes in front, taking 60 twice counts 60
    // and then 40, and the message leaves.
    m_frontTaken += std::min(n, m_entries[m_head].length - m_frontTaken);
    if (m_frontTaken == m_entries[m_head].length) PopFront();
}

// Also drops a message that was taken only in part. The segment is released last, because that may
// recycle or free it.
void CReceiveQueue::PopFront() {
    if (m_count == 0) return;
    Segment* segment = m_entries[m_head].segment;
    m_entries[m_head] = Entry{};
    m_head = (m_head + 1) % m_entries.size();
    --m_count;
    m_frontTaken = 0;
    Release(segment);
}

size_t CReceiveQueue::TakeFront(Message* out, size_t max, DWORD maxBytes, DWORD* frontTaken) {
    *frontTaken = m_frontTaken;
    size_t moved = 0;
    DWORD bytes = 0;
    while (moved < max && m_count > 0) {
        Entry& e = m_entries[m_head];
        if (moved > 0 && e.length > maxBytes - bytes) break;
        bytes += std::min(e.length, maxBytes - bytes);
        out[moved++] = e;
        e = Entry{};
        m_head = (m_head + 1) % m_entries.size();
        --m_count;
    }
    if (moved > 0) m_frontTaken = 0;
    return moved;
}

const BYTE* CReceiveQueue::BytesOf(const Message& message) { return message.segment->bytes() + message.offset; }

void CReceiveQueue::Hold(const Message& message, DWORD taken, CHeldMessage* out) {
    // The message's reference goes to the holder.
    out->m_segment = message.segment;
    out->m_data = BytesOf(message) + taken;
    out->m_size = message.length - taken;
}

bool CReceiveQueue::PopFrontHeld(CHeldMessage* out) {
    out->Reset();
    if (m_count == 0) return false;
    Entry& e = m_entries[m_head];
    Hold(e, m_frontTaken, out);
    e = Entry{};
    m_head = (m_head + 1) % m_entries.size();
    --m_count;
    m_frontTaken = 0;
    return true;
}

void CReceiveQueue::Clear() {
    while (m_count > 0) PopFront();
}

// ---- held messages ----

CHeldMessage& CHeldMessage::operator=(CHeldMessage&& other) noexcept {
    if (this != &other) {
        Reset();
        m_segment = other.m_segment;
        m_data = other.m_data;
        m_size = other.m_size;
        other.m_segment = nullptr;
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

DWORD CHeldMessage::SegmentBytes() const { return m_segment ? m_segment->capacity : 0; }

void CHeldMessage::Reset() {
    if (m_segment) CReceiveQueue::Release(m_segment);
    m_segment = nullptr;
    m_data = nullptr;
    m_size = 0;
}
