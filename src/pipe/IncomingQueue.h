// The messages a channel's reader has received and its owner not yet taken,
// between the reader, the dispatcher that announces them and the owner's
// reads. The reader queues all the frames one read brought in under one
// pass of the lock; the dispatcher moves a batch of them out under one pass
// (the delivery batch, the front of what was received, under a lock of its
// own that only the owner's reads contend for) and hands them on one by one. Over the limit the reader stops reading the pipe (the
// service then waits, not this process's memory); the dispatcher sleeps on
// a condition variable (no kernel object, and a wake only when it says it
// sleeps).
#pragma once

#include "common/Locks.h"
#include "common/OwnedHandle.h"
#include "pipe/ChannelEnds.h"
#include "pipe/DeliveryBatch.h"
#include "pipe/ReceiveQueue.h"

#include <atomic>

class CIncomingQueue {
public:
    // ends: the channel's, which every wait here looks at.
    CIncomingQueue(const ChannelEnds& ends, DWORD limit);
    CIncomingQueue(const CIncomingQueue&) = delete;
    CIncomingQueue& operator=(const CIncomingQueue&) = delete;

    bool IsValid() const { return static_cast<bool>(m_hReceiveRoom); }

    // ---- reader ----
    // The framing's reading side, the reader's own: no lock.
    CReceiveQueue& Frames() { return m_queue; }
    DWORD SegmentSize() const { return m_queue.SegmentSize(); }
    // Queues whole frames in their order, up to the one that fills the
    // queue to its limit: answers how many (the caller waits for room, then
    // queues the rest). Throws std::bad_alloc and then queues none.
    DWORD Push(const CReceiveQueue::Frame* frames, DWORD count);
    // Waits while the limit's bytes or more wait, until the channel ends
    // (stop and error: the events of the two).
    void WaitForRoom(HANDLE stop, HANDLE error);
    // The reader's next read is under way: the dispatcher wake it owes now
    // costs no time the service waits for.
    void OnReadIssued();
    // Ends the reader's wait for room, and the dispatcher's sleep.
    void WakeReader();
    // The dispatcher has something to look at (a break).
    void WakeDispatcher();

    // ---- the owner's reads ----
    // Up to *size bytes of the front message; the rest stays for the next call.
    BOOL Read(void* buffer, DWORD* size);
    // Removes the front message into a new block from malloc (the caller frees it).
    BOOL ReadAlloc(void** out, DWORD* size);
    // Removes the front message (what a partial Read left of it) into
    // *buffer, which holds *size bytes; a message that does not fit stays
    // queued and *size tells what it needs.
    BOOL ReadTo(void** buffer, DWORD* size);
    // Removes the front message (what a partial Read left of it) into *out
    // as it lies in its segment: nothing is copied. Like every take, from
    // the delivery batch while it holds messages.
    BOOL TakeHeld(CHeldMessage* out);
    // Nothing more is delivered (an aborted channel): both threads are woken.
    void Drop();
    // Frees everything received, once the reader and the dispatcher ended.
    void Clear();

    // ---- dispatcher ----
    // False while empty; else the front message's size, the takes so far
    // and whether it is the last of its batch. An empty delivery batch is
    // refilled here, and the bytes taken from it leave the queue's count then.
    bool Front(DWORD* size, LONG* takes, bool* last);
    // Counts every take from the queue.
    LONG Takes() const { return m_nTakes.load(); }
    // Waits up to timeoutMs for a message or an end of the channel.
    void WaitForMessage(DWORD timeoutMs);
    // Once the channel broke: false while messages wait to be delivered.
    // Else calls report (under the lock) until it answers true, or the
    // channel stops or is aborted, a poll apart, and answers true.
    template <typename Report>
    bool DeliverBreak(Report report, DWORD pollMs);
    // Times the dispatcher found a message on its poll rather than being
    // woken for it.
    LONG PollFinds() const { return m_nPollFinds.load(); }

private:
    // Caller holds m_cs.
    void WakeDispatcherLocked();
    // Caller holds m_cs: bytes left the queue.
    void Took(DWORD bytes);
    // Caller holds m_cs: bytes counted while they waited in the batch leave.
    void Released(DWORD bytes);
    // One take from the front: from the batch while it holds messages,
    // else from the queue. take(source) answers the bytes it took (0: none).
    template <typename Take>
    BOOL TakeFront(Take take);

    const ChannelEnds& m_ends;
    const DWORD m_limit;
    CriticalSection m_cs;
    // Under m_cs, but for its reading side (the reader's own).
    CReceiveQueue m_queue;
    // Taken before m_cs where both are. The dispatcher's thread is the only
    // one that refills the batch; any thread's reads take from it first.
    CriticalSection m_csBatch;
    CDeliveryBatch m_batch{m_queue};
    // Bytes taken from the batch since it was last refilled (under
    // m_csBatch): they stay in m_cbQueued until then.
    DWORD m_cbBatchTaken = 0;
    // Under m_cs: true exactly while m_queue is not empty.
    bool m_bHasMessages = false;
    bool m_bDispatcherWaiting = false;
    CONDITION_VARIABLE m_cvMessages = CONDITION_VARIABLE_INIT;
    // The reader's own: it queued a message since it last woke the dispatcher.
    bool m_bWakeOwed = false;
    // Bytes queued (under m_cs); the reader waits on m_hReceiveRoom while
    // m_bReaderWaiting.
    DWORD m_cbQueued = 0;
    bool m_bReaderWaiting = false;
    OwnedHandle m_hReceiveRoom;
    std::atomic<LONG> m_nTakes{0};  // changed under m_cs or m_csBatch, read without them
    std::atomic<LONG> m_nPollFinds{0};
};

template <typename Report>
bool CIncomingQueue::DeliverBreak(Report report, DWORD pollMs) {
    {
        CsGuard batch(m_csBatch);
        if (!m_batch.IsEmpty()) return false;
    }
    CsGuard guard(m_cs);
    if (m_bHasMessages) return false;
    // Everything received has been delivered: report the break once.
    if (!m_ends.aborted.load()) {
        while (!report()) {
            if (m_ends.stop.load() || m_ends.aborted.load()) break;
            m_bDispatcherWaiting = true;
            SleepConditionVariableCS(&m_cvMessages, m_cs.get(), pollMs);
            m_bDispatcherWaiting = false;
        }
    }
    return true;
}
