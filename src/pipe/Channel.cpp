#include "pipe/Channel.h"

#include "pipe/PipeMessages.h"
#include "pipe/valtlib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

using valtlib::CValtException;

namespace {

const wchar_t kModule[] = L"Channel";
// Outgoing frames are gathered into writes of at most this size.
const DWORD kMaxBatch = 256 * 1024;
const DWORD kDispatchPollMs = 100;
const DWORD kInQueueSpinCount = 4000;

}  // namespace

// ---- construction and destruction ----

CChannel::CChannel(CConnection* connection) : m_pConnection(connection), m_pOriginalConnection(connection) {
    if (connection == nullptr) throw new CValtException(ERROR_INVALID_PARAMETER, kModule, __LINE__);
    m_hStop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_hError.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_hSendRoom.reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    m_hSendDrained.reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    m_hReceiveRoom.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_hNoUsers.reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    if (!m_hStop || !m_hError || !m_hSendRoom || !m_hSendDrained || !m_hReceiveRoom || !m_hNoUsers)
        throw new CValtException(kModule, __LINE__);
    // The reader and the dispatcher meet here once per message: spin a
    // little before a wait in the kernel.
    SetCriticalSectionSpinCount(m_csInQueue.get(), kInQueueSpinCount);
}

CChannel::~CChannel() {
    WaitForUsers();
    // The outgoing worker calls OnBuffer, which needs this object whole.
    CTransferBuffer::Stop(TRUE);
}

void CChannel::AddUser() {
    CsGuard guard(m_csUsers);
    if (m_nUsers++ == 0) ResetEvent(m_hNoUsers.get());
}

void CChannel::ReleaseUser() {
    CsGuard guard(m_csUsers);
    if (--m_nUsers == 0) SetEvent(m_hNoUsers.get());
}

void CChannel::WaitForUsers() {
    // A stopped channel ends every wait for room at once.
    SetStop();
    WaitForSingleObject(m_hNoUsers.get(), INFINITE);
}

void CChannel::StartThreads() {
    // Both start suspended, so each sees the other's handle stored.
    InterlockedExchange(&m_bDispatcherDone, 0);
    DWORD code = StartThread(&CChannel::DispatchThreadProc, this, kThreadSuspended, &m_hDispatchThread);
    if (code != ERROR_SUCCESS) {
        InterlockedExchange(&m_bDispatcherDone, 1);
        SetStop();
        throw new CValtException(code, kModule, __LINE__);
    }
    InterlockedExchange(&m_bReaderDone, 0);
    code = StartThread(&CChannel::ReadThreadProc, this, kThreadSuspended, &m_hReadThread);
    if (code != ERROR_SUCCESS) {
        InterlockedExchange(&m_bReaderDone, 1);
        SetStop();
        m_hDispatchThread.Join();
        throw new CValtException(code, kModule, __LINE__);
    }
    m_hDispatchThread.Resume();
    m_hReadThread.Resume();
    InterlockedExchange(&m_bThreadsIdle, 0);
}

void CChannel::StopThreads() {
    WaitForUsers();
    // Waits only: the dispatcher may be waiting for the reader at the same time.
    m_hReadThread.Wait();
    m_hDispatchThread.Wait();
    {
        CsGuard guard(m_csInQueue);
        m_inQueue.Clear();
        m_cbInQueued = 0;
        MarkInQueueState();
    }
    {
        CsGuard guard(m_csConn);
        if (CConnection* connection = m_pConnection) {
            m_pConnection = nullptr;
            connection->Close();
        }
    }
    InterlockedExchange(&m_bThreadsIdle, 1);
}

// ---- state ----

void CChannel::SetError() {
    if (InterlockedExchange(&m_bError, 1) == 0) {
        SetEvent(m_hError.get());
        CsGuard guard(m_csInQueue);
        WakeDispatcher();
    }
}

void CChannel::SetStop() {
    if (InterlockedExchange(&m_bStop, 1) == 0) {
        SetEvent(m_hStop.get());
        WakeReader();
    }
}

void CChannel::MarkInQueueState() {
    InterlockedIncrement(&m_nTakes);
    if (m_bInDataSet && m_inQueue.IsEmpty()) m_bInDataSet = false;
}

void CChannel::WakeDispatcher() {
    if (m_bDispatcherWaiting) {
        m_bDispatcherWaiting = false;
        WakeConditionVariable(&m_cvInQueue);
    }
}

void CChannel::WaitForIncoming(DWORD timeoutMs) {
    CsGuard guard(m_csInQueue);
    if (m_bInDataSet || Flag(m_bStop) || Flag(m_bError) || Flag(m_bAborted)) return;
    m_bDispatcherWaiting = true;
    const bool woken = SleepConditionVariableCS(&m_cvInQueue, m_csInQueue.get(), timeoutMs) != FALSE;
    m_bDispatcherWaiting = false;
    if (!woken && m_bInDataSet) InterlockedIncrement(&m_nPollFinds);
}

BOOL CChannel::OnBroken() { return FALSE; }

BOOL CChannel::ShutdownDone() {
    SetStop();
    return (Flag(m_bReaderDone) && Flag(m_bDispatcherDone)) ? TRUE : FALSE;
}

// ---- outgoing ----

void CChannel::Send(const void* data, DWORD size) {
    if (Flag(m_bError)) throw new CValtException(ERROR_CONNECTION_ABORTED, kModule, __LINE__);
    {
        // Counted before the worker can take the record.
        CsGuard guard(m_csOut);
        m_cbOutQueued += size;
        if (m_bSendDrainedSet) {
            m_bSendDrainedSet = false;
            ResetEvent(m_hSendDrained.get());
        }
        if (m_bSendRoomSet && m_cbOutQueued >= kSendQueueLimit) {
            m_bSendRoomSet = false;
            ResetEvent(m_hSendRoom.get());
        }
    }
    if (!Put(data, size, 1)) {
        TookOutgoing(size);
        throw new CValtException(ERROR_NOT_ENOUGH_MEMORY, kModule, __LINE__);
    }
    Sleep(0);
}

void CChannel::TookOutgoing(DWORD bytes) {
    CsGuard guard(m_csOut);
    m_cbOutQueued -= std::min(bytes, m_cbOutQueued);
    if (!m_bSendRoomSet && m_cbOutQueued < kSendQueueLimit) {
        m_bSendRoomSet = true;
        SetEvent(m_hSendRoom.get());
    }
    if (!m_bSendDrainedSet && m_cbOutQueued == 0) {
        m_bSendDrainedSet = true;
        SetEvent(m_hSendDrained.get());
    }
}

DWORD CChannel::WaitForSendDrained(DWORD timeoutMs) {
    HANDLE waits[3] = {m_hSendDrained.get(), m_hError.get(), m_hStop.get()};
    DWORD r = WaitForMultipleObjects(3, waits, FALSE, timeoutMs);
    if (r == WAIT_OBJECT_0) return ERROR_SUCCESS;
    return r == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_CONNECTION_ABORTED;
}

bool CChannel::HasSendRoom() {
    CsGuard guard(m_csOut);
    return m_bSendRoomSet;
}

DWORD CChannel::WaitForSendRoom(DWORD timeoutMs, HANDLE alsoWake) {
    if (Flag(m_bError) || Flag(m_bStop)) return ERROR_CONNECTION_ABORTED;
    HANDLE waits[4] = {m_hSendRoom.get(), m_hError.get(), m_hStop.get(), alsoWake};
    DWORD r = WaitForMultipleObjects(alsoWake ? 4 : 3, waits, FALSE, timeoutMs);
    if (r == WAIT_OBJECT_0 && !Flag(m_bError) && !Flag(m_bStop)) return ERROR_SUCCESS;
    if (r == WAIT_OBJECT_0 + 3) return ERROR_CANCELLED;
    return r == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_CONNECTION_ABORTED;
}

DWORD CChannel::OutgoingBytes() {
    CsGuard guard(m_csOut);
    return m_cbOutQueued;
}

bool CChannel::AppendFrame(const void* data, DWORD size) {
    const DWORD needed = m_cbPending + pipewire::kFrameLengthSize + size;
    if (needed > m_cbFrame) {
        DWORD grown = std::max(needed, std::min<DWORD>(kMaxBatch, m_cbFrame * 2));
        if (!m_pFrame.Resize(grown)) return false;
        m_cbFrame = grown;
    }
    pipewire::EncodeFrame(m_pFrame.get() + m_cbPending, m_cbFrame - m_cbPending, data, size);
    m_cbPending = needed;
    return true;
}

void CChannel::FlushPending() {
    if (m_cbPending == 0) return;
    const DWORD n = m_cbPending;
    m_cbPending = 0;
    m_pConnection->WriteAll(m_pFrame.get(), n);
    TookOutgoing(m_cbBatchRecords);
    m_cbBatchRecords = 0;
}

BOOL CChannel::OnBuffer(const void* data, DWORD size, BOOL isLast) {
    CsGuard guard(m_csConn);
    if (m_pConnection == nullptr) {
        m_cbPending = 0;
        TookOutgoing(size + m_cbBatchRecords);
        m_cbBatchRecords = 0;
        return FALSE;
    }
    try {
        // Frames queued back to back go out in one write (each write is a
        // kernel round trip); the last queued record always flushes, so no
        // frame waits for a later one.
        const DWORD frameSize = size + pipewire::kFrameLengthSize;
        if (m_cbPending + frameSize > kMaxBatch) FlushPending();
        if (frameSize <= kMaxBatch && AppendFrame(data, size)) {
            m_cbBatchRecords += size;
            if (isLast) FlushPending();
        } else {
            FlushPending();
            BYTE length[pipewire::kFrameLengthSize];
            pipewire::WriteDword(length, 0, size);
            m_pConnection->WriteAll(length, sizeof(length));
            m_pConnection->WriteAll(data, size);
            TookOutgoing(size);
        }
    } catch (CValtException* e) {
        delete e;
        m_cbPending = 0;
        // Lost with the broken channel: nobody waits for them any more.
        TookOutgoing(size + m_cbBatchRecords);
        m_cbBatchRecords = 0;
        SetError();
        return FALSE;
    }
    return TRUE;
}

// ---- incoming, API side ----

BOOL CChannel::Read(void* buffer, DWORD* size) {
    if (buffer == nullptr || size == nullptr) return FALSE;
    CsGuard guard(m_csInQueue);
    DWORD length = 0, taken = 0;
    const BYTE* front = m_inQueue.Front(&length, &taken);
    const DWORD n = front ? std::min(*size, length - taken) : 0;
    if (n == 0) {
        *size = 0;
        return FALSE;
    }
    memcpy(buffer, front + taken, n);
    m_inQueue.Consume(n);
    *size = n;
    TookIncoming(n);
    MarkInQueueState();
    return TRUE;
}

BOOL CChannel::ReadAlloc(void** out, DWORD* size) {
    if (out == nullptr || size == nullptr) return FALSE;
    *out = nullptr;
    CsGuard guard(m_csInQueue);
    DWORD n = 0, taken = 0;
    const BYTE* front = m_inQueue.Front(&n, &taken);
    if (front == nullptr) {
        *size = 0;
        return FALSE;
    }
    void* copy = malloc(n ? n : 1);
    if (copy == nullptr) return FALSE;
    memcpy(copy, front, n);
    m_inQueue.PopFront();
    TookIncoming(n);
    MarkInQueueState();
    *out = copy;
    *size = n;
    return TRUE;
}

BOOL CChannel::ReadTo(void** buffer, DWORD* size) {
    if (buffer == nullptr || *buffer == nullptr || size == nullptr) return FALSE;
    CsGuard guard(m_csInQueue);
    // Straight from where the reader read it into the caller's buffer; a
    // message that does not fit stays queued and *size tells what it needs.
    DWORD length = 0, taken = 0;
    const BYTE* front = m_inQueue.Front(&length, &taken);
    const DWORD n = length - taken;
    if (front == nullptr || n > *size) {
        *size = n;
        return FALSE;
    }
    memcpy(*buffer, front + taken, n);
    m_inQueue.PopFront();
    *size = n;
    TookIncoming(n);
    MarkInQueueState();
    return TRUE;
}

void CChannel::Abort() {
    {
        CsGuard guard(m_csConn);
        if (m_pConnection) {
            InterlockedExchange(&m_bAborted, 1);
            m_pConnection->Cancel();
        }
    }
    // Nothing more is delivered from an aborted channel.
    CsGuard guard(m_csInQueue);
    m_bInDataSet = false;
    WakeDispatcher();
    WakeReader();
}

void CChannel::TookIncoming(DWORD bytes) {
    m_cbInQueued -= std::min(bytes, m_cbInQueued);
    // Half the limit: the reader resumes once per refill, not once per message.
    if (m_bReaderWaiting && m_cbInQueued < kReceiveQueueLimit / 2) {
        m_bReaderWaiting = false;
        SetEvent(m_hReceiveRoom.get());
    }
}

void CChannel::WakeReader() {
    CsGuard guard(m_csInQueue);
    m_bReaderWaiting = false;
    SetEvent(m_hReceiveRoom.get());
    WakeDispatcher();
}

void CChannel::WaitForReceiveRoom() {
    for (;;) {
        {
            CsGuard guard(m_csInQueue);
            if (m_cbInQueued < kReceiveQueueLimit || Flag(m_bStop) || Flag(m_bError) || Flag(m_bAborted)) return;
            m_bReaderWaiting = true;
            ResetEvent(m_hReceiveRoom.get());
            // Owed from the messages that filled the queue.
            m_bWakeOwed = false;
            WakeDispatcher();
        }
        HANDLE waits[3] = {m_hReceiveRoom.get(), m_hStop.get(), m_hError.get()};
        if (WaitForMultipleObjects(3, waits, FALSE, INFINITE) == WAIT_FAILED) return;
    }
}

// ---- reader ----

unsigned __stdcall CChannel::ReadThreadProc(void* self) {
    CChannel* channel = static_cast<CChannel*>(self);
    channel->ReadLoop();
    InterlockedExchange(&channel->m_bReaderDone, 1);
    return 0;
}

void CChannel::ReadLoop() {
    try {
        for (;;) {
            if (Flag(m_bError) || m_pConnection == nullptr) return;
            ReadFrame();
        }
    } catch (CValtException* e) {
        delete e;
        SetError();
    } catch (const std::bad_alloc&) {
        SetError();
    }
}

void CChannel::ReadFrame() {
    CReceiveQueue::Frame frame;
    while ((frame = m_inQueue.Next()).step == CReceiveQueue::kNeedBytes) {
        DWORD n = 0;
        BYTE* space = m_inQueue.Space(&n);
        if (space == nullptr) throw new CValtException(ERROR_NOT_ENOUGH_MEMORY, kModule, __LINE__);
        m_pConnection->Read(space, &n, this);
        m_inQueue.Commit(n);
    }
    const DWORD length = frame.length;
    if (length == 0) return;

    const bool oversize = frame.step == CReceiveQueue::kOversize;
    if (oversize) {
        DWORD staged = 0;
        BYTE* into = m_inQueue.TakeOversize(&staged);
        if (into == nullptr || !m_pConnection->ReadAll(into + staged, length - staged, this))
            throw new CValtException(ERROR_NOT_ENOUGH_MEMORY, kModule, __LINE__);
        frame = m_inQueue.OversizeFrame();
    }
    {
        // The queue takes the message by pointer: the lock is held for no copy.
        CsGuard guard(m_csInQueue);
        m_inQueue.Push(frame);
        m_cbInQueued += length;
        m_bInDataSet = true;
        // A dispatcher that sleeps now is woken once the next read is issued
        // (or before the reader waits for room): more frames from this read
        // then cost no second wake, and the wake no delay of the read.
        m_bWakeOwed = m_bWakeOwed || m_bDispatcherWaiting;
    }
    // An owner that takes messages slower than they come stops the reader
    // here, and so, through the pipe, the service.
    if (oversize) m_inQueue.DropOversize();
    WaitForReceiveRoom();
    // Hand the processor over once per burst (before the next read would
    // block), not once per frame: a yield costs a context switch.
    if (m_inQueue.Staged() < pipewire::kFrameLengthSize) Sleep(0);
}

void CChannel::OnReadIssued() {
    if (!m_bWakeOwed) return;
    m_bWakeOwed = false;
    CsGuard guard(m_csInQueue);
    WakeDispatcher();
}

// ---- dispatcher ----

unsigned __stdcall CChannel::DispatchThreadProc(void* self) {
    CChannel* channel = static_cast<CChannel*>(self);
    channel->DispatchLoop();
    InterlockedExchange(&channel->m_bDispatcherDone, 1);
    return 0;
}

void CChannel::DispatchLoop() {
    if (Flag(m_bStop)) {
        if (m_pConnection) m_pConnection->Cancel();
        return;
    }
    for (;;) {
        if (Flag(m_bAborted)) break;
        if (Flag(m_bError)) {
            CsGuard guard(m_csInQueue);
            if (!m_bInDataSet) {
                // Everything received has been delivered: report the break once.
                if (!Flag(m_bAborted)) {
                    while (!OnBroken()) {
                        if (Flag(m_bStop) || Flag(m_bAborted)) break;
                        m_bDispatcherWaiting = true;
                        SleepConditionVariableCS(&m_cvInQueue, m_csInQueue.get(), kDispatchPollMs);
                        m_bDispatcherWaiting = false;
                    }
                }
                break;
            }
        } else if (Flag(m_bStop)) {
            break;
        }
        // One pass of the lock per message: the reader takes it for every
        // frame it queues, and each meeting of the two costs a wait.
        DWORD size = 0;
        LONG takes = 0;
        bool empty;
        {
            CsGuard guard(m_csInQueue);
            empty = !m_bInDataSet;
            if (!empty) {
                size = m_inQueue.FrontSize();
                takes = m_nTakes;
            }
        }
        if (empty) {
            WaitForIncoming(kDispatchPollMs);
            continue;
        }
        if (size != 0) OnData(size);
        if (Flag(m_bStop)) break;
        // A message the owner could not take (no room for it yet) is offered
        // again after the ordinary poll, not at once: that would spin a processor.
        if (InterlockedCompareExchange(&m_nTakes, 0, 0) == takes) WaitForSingleObject(m_hStop.get(), kDispatchPollMs);
    }

    if (m_pConnection) m_pConnection->Cancel();
    if (Flag(m_bError) || Flag(m_bAborted)) {
        // The reader may still be inside the connection's Read: let it leave
        // (it was just cancelled) before the connection goes.
        m_hReadThread.Wait();
        CConnection* connection = nullptr;
        {
            CsGuard guard(m_csConn);
            connection = m_pConnection;
            m_pConnection = nullptr;
        }
        if (connection) connection->Close();
    }
}
