// The messages the dispatcher moved out of the receive queue in one pass of
// the queue's lock, to be delivered one at a time: the front of everything
// received until it is empty again. The reader queues frames under that
// lock and the dispatcher would meet it there once per message; this way
// the two meet once per batch. Not locked itself: its owner guards it.
#pragma once

#include "pipe/ReceiveQueue.h"

class CDeliveryBatch {
public:
    // Messages and bytes one refill takes at most (always one message).
    static const size_t kMaxMessages = 256;
    static const DWORD kMaxBytes = 64 * 1024;

    // queue: where the messages come from and their segments go back to.
    explicit CDeliveryBatch(CReceiveQueue& queue) : m_queue(queue) {}
    ~CDeliveryBatch() { Clear(); }
    CDeliveryBatch(const CDeliveryBatch&) = delete;
    CDeliveryBatch& operator=(const CDeliveryBatch&) = delete;

    bool IsEmpty() const { return m_count == 0; }
    size_t Count() const { return m_count; }
    // Moves the queue's front messages in (under the queue's lock); only
    // while empty, so the batch stays ahead of what is left queued.
    void Refill();

    // As the queue's own: the front message, what of it is taken, its rest.
    const BYTE* Front(DWORD* length, DWORD* taken) const;
    DWORD FrontSize() const;
    void Consume(DWORD n);
    void PopFront();
    // As the queue's: the front message (its rest) goes to *out with its
    // own reference, outside the run the batch gives back; false when empty.
    bool PopFrontHeld(CHeldMessage* out);
    void Clear();

private:
    // Gives up the references of the messages taken and not yet released.
    void ReleaseTaken();

    CReceiveQueue& m_queue;
    // Taken messages of one segment whose references go back together,
    // once the next taken message lies elsewhere or the batch runs out.
    CReceiveQueue::Segment* m_takenSegment = nullptr;
    LONG m_nTaken = 0;
    CReceiveQueue::Message m_messages[kMaxMessages];
    size_t m_head = 0;
    size_t m_count = 0;
    DWORD m_frontTaken = 0;
};
