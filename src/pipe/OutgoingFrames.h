// The frames a channel has queued and its writer not yet taken, in one
// block: a sender copies its message in once, behind the frame's length
// word, from up to two parts (a header and a body, so a caller's data needs
// no block of its own first). Any number of senders, one writer, which
// swaps the block out for its own and writes it while senders fill the
// other. The writer sleeps on a condition variable and is woken only when
// it said it sleeps (no kernel object).
#pragma once

#include "common/Locks.h"
#include "common/OwnedMalloc.h"

#include <vector>

class COutgoingFrames {
public:
    // What the writer took: size bytes of frames; ends[i] is where frame i ends.
    struct Batch {
        OwnedMalloc bytes;
        DWORD capacity = 0;
        DWORD size = 0;
        std::vector<DWORD> ends;
        // Message bytes (frames without their length words) of frames [first, last].
        DWORD RecordBytes(size_t first, size_t last) const;
    };

    COutgoingFrames() = default;
    COutgoingFrames(const COutgoingFrames&) = delete;
    COutgoingFrames& operator=(const COutgoingFrames&) = delete;

    // Queues one frame of head's bytes then body's; false without memory or
    // once closed (nothing is queued then).
    bool Append(const void* head, DWORD headSize, const void* body, DWORD bodySize);
    // Writer: waits until frames are queued and hands them over in *batch
    // (whose old block is reused); false once closed.
    bool Take(Batch* batch);
    // Refuses further frames and ends the writer's wait; answers the message
    // bytes of the frames dropped.
    DWORD Close();

private:
    CriticalSection m_cs;
    CONDITION_VARIABLE m_cvQueued = CONDITION_VARIABLE_INIT;
    bool m_bWriterSleeping = false;
    bool m_bClosed = false;
    Batch m_fill;
};
