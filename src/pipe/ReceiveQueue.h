// A channel's incoming messages, kept in the buffers the reader read them
// into. The reader reads the pipe straight into a segment and queues each
// whole frame in it as a pointer into that segment: nothing is copied on the
// reader's way. A segment goes back to a small pool (or is freed) once the
// reader has left it and every message in it has been taken.
//
// Threads: the reader side is one thread's own; the queue side runs under
// the owner's queue lock, and the reader calls Push under that lock too.
// Segments pass between the two sides with counted references, so neither
// side waits for the other here. A message can also be taken out whole with
// its reference (CHeldMessage): its segment then stays as it is, and goes
// back to the pool (or is freed, once the queue is gone) when the holder
// lets go.
#pragma once

#include "common/Locks.h"
#include "common/Portable.h"

#include <atomic>
#include <vector>

class CHeldMessage;

class CReceiveQueue {
public:
    // One read may bring in up to this many bytes; a frame up to this size
    // (with its length word) lives in a shared segment, a larger one in a
    // segment of its own.
    static const DWORD kSegmentSize = 256 * 1024;
    // A read is never offered less room than this: a read is a kernel round
    // trip, moving the unfinished frame to a fresh segment is a copy.
    static const DWORD kMinReadRoom = 64 * 1024;
    // Segments that are kept for reuse instead of freed.
    static const DWORD kMaxSpareSegments = 2;

    // Takes no memory yet: the first Space does.
    explicit CReceiveQueue(DWORD segmentSize = kSegmentSize, DWORD minReadRoom = kMinReadRoom);
    ~CReceiveQueue();
    CReceiveQueue(const CReceiveQueue&) = delete;
    CReceiveQueue& operator=(const CReceiveQueue&) = delete;

    struct Segment;
    enum Step { kNeedBytes, kFrame, kOversize };
    // A frame the reader cut out and has not queued yet.
    struct Frame {
        Step step;
        DWORD length;
        Segment* segment;  // kFrame with a length only
        DWORD offset;
    };

    // ---- reader side ----
    // What the front of the staged bytes holds. kFrame: a whole frame (a
    // length of 0 has no bytes and need not be queued); kOversize: a frame
    // too large for a segment (see TakeOversize).
    Frame Next();
    // Where the next read goes; null when no segment could be had. *room is
    // at least minReadRoom or what the unfinished front frame still needs.
    // Never gives out bytes a queued message still uses. A kFrame from Next
    // must be queued before this is called.
    BYTE* Space(DWORD* room);
    // n bytes arrived at Space.
    void Commit(DWORD n);
    DWORD Staged() const { return m_end - m_start; }
    // After kOversize: a segment of the frame's own, holding the part
    // already staged (*have bytes); the caller reads the rest in after it
    // and then queues OversizeFrame(). Null when it cannot be had.
    BYTE* TakeOversize(DWORD* have);
    Frame OversizeFrame() const;
    // The reader is done with the oversize segment (after Push, or instead of it).
    void DropOversize();

    // ---- queue side (under the owner's lock) ----
    // Queues a kFrame with a length; throws std::bad_alloc and then changes nothing.
    void Push(const Frame& frame);
    // The same for count frames in their order, their references taken once
    // per run of frames in one segment.
    void Push(const Frame* frames, size_t count);
    bool IsEmpty() const { return m_count == 0; }
    // Bytes of the front message not yet taken; 0 when empty.
    DWORD FrontSize() const;
    // The front message's first byte, its whole length and the bytes of it
    // taken so far; null when empty.
    const BYTE* Front(DWORD* length, DWORD* taken) const;
    // n more bytes of the front message are taken; it leaves once all are.
    void Consume(DWORD n);
    void PopFront();
    // Removes the front message (what was not taken of it yet) into *out,
    // which then holds its segment; false when empty.
    bool PopFrontHeld(CHeldMessage* out);
    void Clear();

    // A whole message moved out of the queue with its segment's reference.
    struct Message {
        Segment* segment;
        DWORD offset;
        DWORD length;
    };
    // Moves up to max front messages (at least one while any are queued,
    // then only while their bytes stay within maxBytes) into out; *frontTaken
    // is what a partial read took of the first. Answers how many moved.
    size_t TakeFront(Message* out, size_t max, DWORD maxBytes, DWORD* frontTaken);
    static const BYTE* BytesOf(const Message& message);
    // A moved message (less the taken bytes at its start) goes to *out,
    // empty, with its reference: *out then holds the segment.
    static void Hold(const Message& message, DWORD taken, CHeldMessage* out);
    // Gives up n moved messages' references to one segment (each message
    // holds one); any thread, no lock needed.
    static void Release(Segment* segment, LONG n);

    // Segments allocated and not yet freed, spares included (tests).
    LONG LiveSegments() const;
    DWORD SegmentSize() const { return m_cbSegment; }

private:
    friend class CHeldMessage;
    struct Pool;
    using Entry = Message;

    Segment* TakeSegment(DWORD capacity);
    static void Release(Segment* segment);
    static void Recycle(Segment* segment);
    // Touches every page of a fresh segment.
    static void Prefault(Segment* segment);
    static void Free(Segment* segment);
    static bool OnlyHolder(Segment* segment);
    // The unfinished front frame moves to the start of a segment nobody
    // else reads; false without memory.
    bool MoveStaged();
    void GrowEntries();

    const DWORD m_cbSegment;
    const DWORD m_cbMinRoom;

    // Reader side: the segment being read into and its staged bytes
    // [m_start, m_end); the reader holds one reference to it.
    Segment* m_current = nullptr;
    DWORD m_start = 0;
    DWORD m_end = 0;
    Segment* m_oversize = nullptr;
    DWORD m_oversizeLength = 0;

    // Queue side: a ring of entries, grown when full.
    std::vector<Entry> m_entries;
    size_t m_head = 0;
    size_t m_count = 0;
    DWORD m_frontTaken = 0;

    // Where released segments go back to; shared with the segments, so a
    // held message may outlive the queue.
    Pool* m_pool;
};

// A message taken out of a receive queue with its segment: the bytes stay
// where the reader read them until the holder lets go.
class CHeldMessage {
public:
    CHeldMessage() = default;
    ~CHeldMessage() { Reset(); }
    CHeldMessage(CHeldMessage&& other) noexcept { *this = static_cast<CHeldMessage&&>(other); }
    CHeldMessage& operator=(CHeldMessage&& other) noexcept;
    CHeldMessage(const CHeldMessage&) = delete;
    CHeldMessage& operator=(const CHeldMessage&) = delete;

    const BYTE* data() const { return m_data; }
    DWORD size() const { return m_size; }
    // Bytes of the segment the message keeps from reuse.
    DWORD SegmentBytes() const;
    explicit operator bool() const { return m_segment != nullptr; }
    void Reset();

private:
    friend class CReceiveQueue;
    CReceiveQueue::Segment* m_segment = nullptr;
    const BYTE* m_data = nullptr;
    DWORD m_size = 0;
};
