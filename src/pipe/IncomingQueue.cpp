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

void CIncomingQueue::Push(const CReceiveQueue::Frame& frame, DWORD length) {
    // The queue takes the message by pointer: the lock is held for no copy.
    CsGuard guard(m_cs);
    m_queue.Push(frame);
    m_cbQueued += length;
    m_bHasMessages = true;
    // A dispatcher that sleeps now is woken once the next read is issued
    // (or before the reader waits for room): more frames from this read
    // then cost no second wake, and the wake no delay of the read.
    m_bWakeOwed = m_bWakeOwed || m_bDispatcherWaiting;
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

void CIncomingQueue::Took(DWORD bytes) {
    m_cbQueued -= std::min(bytes, m_cbQueued);
    // Half the limit: the reader resumes once per refill, not once per message.
    if (m_bReaderWaiting && m_cbQueued < m_limit / 2) {
        m_bReaderWaiting = false;
        SetEvent(m_hReceiveRoom.get());
    }
    m_nTakes.fetch_add(1);
    if (m_bHasMessages && m_queue.IsEmpty()) m_bHasMessages = false;
}

BOOL CIncomingQueue::Read(void* buffer, DWORD* size) {
    if (buffer == nullptr || size == nullptr) return FALSE;
    CsGuard guard(m_cs);
    DWORD length = 0, taken = 0;
    const BYTE* front = m_queue.Front(&length, &taken);
    const DWORD n = front ? std::min(*size, length - taken) : 0;
    if (n == 0) {
        *size = 0;
        return FALSE;
    }
    memcpy(buffer, front + taken, n);
    m_queue.Consume(n);
    *size = n;
    Took(n);
    return TRUE;
}

BOOL CIncomingQueue::ReadAlloc(void** out, DWORD* size) {
    if (out == nullptr || size == nullptr) return FALSE;
    *out = nullptr;
    CsGuard guard(m_cs);
    DWORD n = 0, taken = 0;
    const BYTE* front = m_queue.Front(&n, &taken);
    if (front == nullptr) {
        *size = 0;
        return FALSE;
    }
    void* copy = malloc(n ? n : 1);
    if (copy == nullptr) return FALSE;
    memcpy(copy, front, n);
    m_queue.PopFront();
    Took(n);
    *out = copy;
    *size = n;
    return TRUE;
}

BOOL CIncomingQueue::ReadTo(void** buffer, DWORD* size) {
    if (buffer == nullptr || *buffer == nullptr || size == nullptr) return FALSE;
    CsGuard guard(m_cs);
    // Straight from where the reader read it into the caller's buffer.
    DWORD length = 0, taken = 0;
    const BYTE* front = m_queue.Front(&length, &taken);
    const DWORD n = length - taken;
    if (front == nullptr || n > *size) {
        *size = n;
        return FALSE;
    }
    memcpy(*buffer, front + taken, n);
    m_queue.PopFront();
    *size = n;
    Took(n);
    return TRUE;
}

BOOL CIncomingQueue::TakeHeld(CHeldMessage* out) {
    if (out == nullptr) return FALSE;
    CsGuard guard(m_cs);
    if (!m_queue.PopFrontHeld(out)) return FALSE;
    Took(out->size());
    return TRUE;
}

void CIncomingQueue::Drop() {
    CsGuard guard(m_cs);
    m_bHasMessages = false;
    WakeDispatcherLocked();
    WakeReader();
}

void CIncomingQueue::Clear() {
    CsGuard guard(m_cs);
    m_queue.Clear();
    m_cbQueued = 0;
    m_nTakes.fetch_add(1);
    if (m_bHasMessages && m_queue.IsEmpty()) m_bHasMessages = false;
}

// ---- dispatcher ----

bool CIncomingQueue::Front(DWORD* size, LONG* takes) {
    CsGuard guard(m_cs);
    if (!m_bHasMessages) return false;
    *size = m_queue.FrontSize();
    *takes = m_nTakes.load();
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
