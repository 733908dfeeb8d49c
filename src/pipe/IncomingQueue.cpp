#include "pipe/IncomingQueue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The reader and the dispatcher meet here once per message: spin a little
// before a wait in the kernel.
const DWORD kSpinCount = 4000;

}  // namespace

CIncomingQueue::CIncomingQueue(const ChannelEnds& ends, DWORD limit) : m_ends(ends), m_limit(limit) {
    m_hReceiveRoom.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SetCriticalSectionSpinCount(m_cs.get(), kSpinCount);
}

// ---- reader ----

DWORD CIncomingQueue::Push(const CReceiveQueue::Frame* frames, DWORD count) {
    if (count == 0) return 0;
    // The queue takes the messages by pointer: the lock is held for no copy.
    CsGuard guard(m_cs);
    // Up to the frame that reaches the limit, and the first always: a
    // stopping channel's reader waits for no room.
    DWORD pushed = 0, bytes = 0;
    do {
        bytes += frames[pushed].length;
    } while (++pushed < count && m_cbQueued + bytes < m_limit);
    m_queue.Push(frames, pushed);
    m_cbQueued += bytes;
    m_bHasMessages = true;
    // A dispatcher that sleeps now is woken once the next read is issued
    // (or before the reader waits for room): more frames from this read
    // then cost no second wake, and the wake no delay of the read.
    m_bWakeOwed = m_bWakeOwed || m_bDispatcherWaiting;
    return pushed;
}

void CIncomingQueue::WaitForRoom(HANDLE stop, HANDLE error) {
    for (;;) {
        {
            CsGuard guard(m_cs);
            if (m_cbQueued < m_limit || m_ends.Any()) return;
            m_bReaderWaiting = true;
            ResetEvent(m_hReceiveRoom.get());
            // Owed from the messages that filled the queue.
            m_bWakeOwed = false;
            WakeDispatcherLocked();
        }
        HANDLE waits[3] = {m_hReceiveRoom.get(), stop, error};
        if (WaitForMultipleObjects(3, waits, FALSE, INFINITE) == WAIT_FAILED) return;
    }
}

void CIncomingQueue::OnReadIssued() {
    if (!m_bWakeOwed) return;
    m_bWakeOwed = false;
    CsGuard guard(m_cs);
    WakeDispatcherLocked();
}

void CIncomingQueue::WakeReader() {
    CsGuard guard(m_cs);
    m_bReaderWaiting = false;
    SetEvent(m_hReceiveRoom.get());
    WakeDispatcherLocked();
}

void CIncomingQueue::WakeDispatcher() {
    CsGuard guard(m_cs);
    WakeDispatcherLocked();
}

void CIncomingQueue::WakeDispatcherLocked() {
    if (m_bDispatcherWaiting) {
        m_bDispatcherWaiting = false;
        WakeConditionVariable(&m_cvMessages);
    }
}

// ---- the owner's reads ----

namespace {

// Each takes from the front of source (the delivery batch or the queue) and
// answers the bytes it took; 0 when it took nothing.

template <typename Source>
DWORD CopyPart(Source& source, void* buffer, DWORD* size) {
    DWORD length = 0, taken = 0;
    const BYTE* front = source.Front(&length, &taken);
    const DWORD n = front ? std::min(*size, length - taken) : 0;
    if (n == 0) {
        *size = 0;
        return 0;
    }
    memcpy(buffer, front + taken, n);
    source.Consume(n);
    *size = n;
    return n;
}

template <typename Source>
DWORD CopyAlloc(Source& source, void** out, DWORD* size) {
    DWORD n = 0, taken = 0;
    const BYTE* front = source.Front(&n, &taken);
    if (front == nullptr) {
        *size = 0;
        return 0;
    }
    void* copy = malloc(n ? n : 1);
    if (copy == nullptr) return 0;
    memcpy(copy, front, n);
    source.PopFront();
    *out = copy;
    *size = n;
    return n;
}

template <typename Source>
DWORD CopyRest(Source& source, void** buffer, DWORD* size) {
    // Straight from where the reader read it into the caller's buffer.
    DWORD length = 0, taken = 0;
    const BYTE* front = source.Front(&length, &taken);
    const DWORD n = length - taken;
    if (front == nullptr || n > *size) {
        *size = n;
        return 0;
    }
    memcpy(*buffer, front + taken, n);
    source.PopFront();
    *size = n;
    return n;
}

template <typename Source>
DWORD TakeWhole(Source& source, CHeldMessage* out) {
    // As it lies: the holder keeps the message's segment, nothing is copied.
    return source.PopFrontHeld(out) ? out->size() : 0;
}

}  // namespace

void CIncomingQueue::Released(DWORD bytes) {
    m_cbQueued -= std::min(bytes, m_cbQueued);
    // Half the limit: the reader resumes once per refill, not once per message.
    if (m_bReaderWaiting && m_cbQueued < m_limit / 2) {
        m_bReaderWaiting = false;
        SetEvent(m_hReceiveRoom.get());
    }
}

void CIncomingQueue::Took(DWORD bytes) {
    Released(bytes);
    m_nTakes.fetch_add(1);
    if (m_bHasMessages && m_queue.IsEmpty()) m_bHasMessages = false;
}

template <typename Take>
BOOL CIncomingQueue::TakeFront(Take take) {
    CsGuard batch(m_csBatch);
    if (!m_batch.IsEmpty()) {
        // Left in the queue's count until the next refill: no pass of m_cs.
        const DWORD n = take(m_batch);
        if (n == 0) return FALSE;
        m_cbBatchTaken += n;
        m_nTakes.fetch_add(1);
        return TRUE;
    }
    CsGuard guard(m_cs);
    const DWORD n = take(m_queue);
    if (n == 0) return FALSE;
    Took(n);
    return TRUE;
}

BOOL CIncomingQueue::Read(void* buffer, DWORD* size) {
    if (buffer == nullptr || size == nullptr) return FALSE;
    return TakeFront([&](auto& source) { return CopyPart(source, buffer, size); });
}

BOOL CIncomingQueue::ReadAlloc(void** out, DWORD* size) {
    if (out == nullptr || size == nullptr) return FALSE;
    *out = nullptr;
    return TakeFront([&](auto& source) { return CopyAlloc(source, out, size); });
}

BOOL CIncomingQueue::ReadTo(void** buffer, DWORD* size) {
    if (buffer == nullptr || *buffer == nullptr || size == nullptr) return FALSE;
    return TakeFront([&](auto& source) { return CopyRest(source, buffer, size); });
}

BOOL CIncomingQueue::TakeHeld(CHeldMessage* out) {
    if (out == nullptr) return FALSE;
    return TakeFront([&](auto& source) { return TakeWhole(source, out); });
}

void CIncomingQueue::Drop() {
    CsGuard guard(m_cs);
    m_bHasMessages = false;
    WakeDispatcherLocked();
    WakeReader();
}

void CIncomingQueue::Clear() {
    CsGuard batch(m_csBatch);
    CsGuard guard(m_cs);
    m_batch.Clear();
    m_cbBatchTaken = 0;
    m_queue.Clear();
    m_cbQueued = 0;
    m_nTakes.fetch_add(1);
    if (m_bHasMessages && m_queue.IsEmpty()) m_bHasMessages = false;
}

// ---- dispatcher ----

bool CIncomingQueue::Front(DWORD* size, LONG* takes, bool* last) {
    CsGuard batch(m_csBatch);
    if (m_batch.IsEmpty()) {
        CsGuard guard(m_cs);
        Released(m_cbBatchTaken);
        m_cbBatchTaken = 0;
        if (!m_bHasMessages) return false;
        m_batch.Refill();
        m_bHasMessages = !m_queue.IsEmpty();
    }
    *size = m_batch.FrontSize();
    *takes = m_nTakes.load();
    *last = m_batch.Count() == 1;
    return true;
}

void CIncomingQueue::WaitForMessage(DWORD timeoutMs) {
    CsGuard guard(m_cs);
    if (m_bHasMessages || m_ends.Any()) return;
    m_bDispatcherWaiting = true;
    const bool woken = SleepConditionVariableCS(&m_cvMessages, m_cs.get(), timeoutMs) != FALSE;
    m_bDispatcherWaiting = false;
    if (!woken && m_bHasMessages) m_nPollFinds.fetch_add(1);
}
