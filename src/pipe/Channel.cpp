#include "pipe/Channel.h"

#include "pipe/PipeMessages.h"
#include "pipe/valtlib.h"

#include <algorithm>
#include <new>

using valtlib::CValtException;

namespace {

const wchar_t kModule[] = L"Channel";
// Outgoing frames are gathered into writes of at most this size.
const DWORD kMaxBatch = 256 * 1024;
const DWORD kDispatchPollMs = 100;
// Frames the reader cuts out of what it read before it queues them.
const DWORD kFramesPerPush = 256;

}  // namespace

// ---- construction and destruction ----

CChannel::CChannel(CConnection* connection)
    : m_pConnection(connection),
      m_pOriginalConnection(connection),
      m_in(m_ends, kReceiveQueueLimit),
      m_out(kSendQueueLimit) {
    if (connection == nullptr) throw new CValtException(ERROR_INVALID_PARAMETER, kModule, __LINE__);
    m_hStop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_hError.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_hStop || !m_hError || !m_in.IsValid() || !m_out.IsValid()) throw new CValtException(kModule, __LINE__);
    DWORD code = StartThread(&CChannel::WriteThreadProc, this, 0, &m_hWriteThread);
    if (code != ERROR_SUCCESS) throw new CValtException(code, kModule, __LINE__);
}

CChannel::~CChannel() {
    WaitForUsers();
    // What is still queued is dropped; the writer needs this object whole.
    TookOutgoing(m_frames.Close());
    m_hWriteThread.Join();
}

void CChannel::AddUser() { m_users.AddRef(); }

void CChannel::ReleaseUser() { m_users.ReleaseRef(); }

void CChannel::WaitForUsers() {
    // A stopped channel ends every wait for room at once.
    SetStop();
    m_users.Retire();
}

void CChannel::StartThreads() {
    // Both start suspended, so each sees the other's handle stored.
    m_bDispatcherDone = false;
    DWORD code = StartThread(&CChannel::DispatchThreadProc, this, kThreadSuspended, &m_hDispatchThread);
    if (code != ERROR_SUCCESS) {
        m_bDispatcherDone = true;
        SetStop();
        throw new CValtException(code, kModule, __LINE__);
    }
    m_bReaderDone = false;
    code = StartThread(&CChannel::ReadThreadProc, this, kThreadSuspended, &m_hReadThread);
    if (code != ERROR_SUCCESS) {
        m_bReaderDone = true;
        SetStop();
        m_hDispatchThread.Join();
        throw new CValtException(code, kModule, __LINE__);
    }
    m_hDispatchThread.Resume();
    m_hReadThread.Resume();
}

void CChannel::StopThreads() {
    WaitForUsers();
    // Waits only: the dispatcher may be waiting for the reader at the same time.
    m_hReadThread.Wait();
    m_hDispatchThread.Wait();
    m_in.Clear();
    {
        CsGuard guard(m_csConn);
        if (CConnection* connection = m_pConnection) {
            m_pConnection = nullptr;
            connection->Close();
        }
    }
}

// ---- state ----

void CChannel::SetError() {
    if (!m_ends.error.exchange(true)) {
        SetEvent(m_hError.get());
        m_in.WakeDispatcher();
    }
}

void CChannel::SetStop() {
    if (!m_ends.stop.exchange(true)) {
        SetEvent(m_hStop.get());
        m_in.WakeReader();
    }
}

BOOL CChannel::OnBroken() { return FALSE; }

BOOL CChannel::ShutdownDone() {
    SetStop();
    return (m_bReaderDone && m_bDispatcherDone) ? TRUE : FALSE;
}

// ---- outgoing ----

void CChannel::Send(const void* data, DWORD size) { Send(data, size, nullptr, 0); }

void CChannel::Send(const void* head, DWORD headSize, const void* body, DWORD bodySize) {
    if (m_ends.error) throw new CValtException(ERROR_CONNECTION_ABORTED, kModule, __LINE__);
    if ((headSize && !head) || (bodySize && !body) || bodySize > 0xFFFFFFFFu - headSize)
        throw new CValtException(ERROR_INVALID_PARAMETER, kModule, __LINE__);
    const DWORD size = headSize + bodySize;
    // Counted before the writer can take the frame.
    m_out.Add(size);
    if (!m_frames.Append(head, headSize, body, bodySize)) {
        TookOutgoing(size);
        throw new CValtException(ERROR_NOT_ENOUGH_MEMORY, kModule, __LINE__);
    }
    // No yield: the writer sleeps on a condition variable and is woken for
    // the frame; on a busy machine a yield hands the processor to any other
    // process and delays the caller's next step (a round trip's read).
}

void CChannel::TookOutgoing(DWORD bytes) { m_out.Take(bytes); }

DWORD CChannel::WaitForSendDrained(DWORD timeoutMs) {
    HANDLE waits[3] = {m_out.WatchDrained(), m_hError.get(), m_hStop.get()};
    DWORD r = WaitForMultipleObjects(3, waits, FALSE, timeoutMs);
    m_out.UnwatchDrained();
    if (r == WAIT_OBJECT_0) return ERROR_SUCCESS;
    return r == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_CONNECTION_ABORTED;
}

bool CChannel::HasSendRoom() { return m_out.HasRoom(); }

DWORD CChannel::WaitForSendRoom(DWORD timeoutMs, HANDLE alsoWake) {
    if (m_ends.error || m_ends.stop) return ERROR_CONNECTION_ABORTED;
    HANDLE waits[4] = {m_out.RoomEvent(), m_hError.get(), m_hStop.get(), alsoWake};
    DWORD r = WaitForMultipleObjects(alsoWake ? 4 : 3, waits, FALSE, timeoutMs);
    if (r == WAIT_OBJECT_0 && !m_ends.error && !m_ends.stop) return ERROR_SUCCESS;
    if (r == WAIT_OBJECT_0 + 3) return ERROR_CANCELLED;
    return r == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_CONNECTION_ABORTED;
}

DWORD CChannel::OutgoingBytes() { return m_out.Queued(); }

// ---- writer ----

unsigned __stdcall CChannel::WriteThreadProc(void* self) {
    static_cast<CChannel*>(self)->WriteLoop();
    return 0;
}

void CChannel::WriteLoop() {
    COutgoingFrames::Batch batch;
    while (m_frames.Take(&batch)) WriteBatch(batch);
}

void CChannel::WriteBatch(const COutgoingFrames::Batch& batch) {
    // Frames queued back to back go out in one write (each write is a
    // kernel round trip), up to kMaxBatch bytes, so a slow reader of the
    // pipe still sees the queue shrink write by write.
    size_t first = 0;
    DWORD at = 0;
    while (first < batch.ends.size()) {
        size_t last = first;
        while (last + 1 < batch.ends.size() && batch.ends[last + 1] - at <= kMaxBatch) ++last;
        const DWORD end = batch.ends[last];
        const DWORD records = batch.RecordBytes(first, last);
        {
            CsGuard guard(m_csConn);
            // Lost with a broken or closed channel: nobody waits for them any more.
            if (m_pConnection != nullptr && !m_ends.error) {
                try {
                    m_pConnection->WriteAll(batch.bytes.get() + at, end - at);
                } catch (CValtException* e) {
                    delete e;
                    SetError();
                }
            }
        }
        TookOutgoing(records);
        first = last + 1;
        at = end;
    }
}

// ---- incoming, API side ----

BOOL CChannel::Read(void* buffer, DWORD* size) { return m_in.Read(buffer, size); }

BOOL CChannel::ReadAlloc(void** out, DWORD* size) { return m_in.ReadAlloc(out, size); }

BOOL CChannel::ReadTo(void** buffer, DWORD* size) { return m_in.ReadTo(buffer, size); }

BOOL CChannel::TakeHeld(CHeldMessage* out) { return m_in.TakeHeld(out); }

void CChannel::Abort() {
    {
        CsGuard guard(m_csConn);
        if (m_pConnection) {
            m_ends.aborted = true;
            m_pConnection->Cancel();
        }
    }
    // Nothing more is delivered from an aborted channel.
    m_in.Drop();
}

// ---- reader ----

unsigned __stdcall CChannel::ReadThreadProc(void* self) {
    CChannel* channel = static_cast<CChannel*>(self);
    channel->ReadLoop();
    channel->m_bReaderDone = true;
    return 0;
}

void CChannel::ReadLoop() {
    try {
        for (;;) {
            if (m_ends.error || m_pConnection == nullptr) return;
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
    CReceiveQueue& frames = m_in.Frames();
    CReceiveQueue::Frame frame;
    while ((frame = frames.Next()).step == CReceiveQueue::kNeedBytes) {
        DWORD n = 0;
        BYTE* space = frames.Space(&n);
        if (space == nullptr) throw new CValtException(ERROR_NOT_ENOUGH_MEMORY, kModule, __LINE__);
        m_pConnection->Read(space, &n, this);
        frames.Commit(n);
    }
    const DWORD length = frame.length;
    if (length == 0) return;

    if (frame.step == CReceiveQueue::kOversize) {
        DWORD staged = 0;
        BYTE* into = frames.TakeOversize(&staged);
        if (into == nullptr || !m_pConnection->ReadAll(into + staged, length - staged, this))
            throw new CValtException(ERROR_NOT_ENOUGH_MEMORY, kModule, __LINE__);
        frame = frames.OversizeFrame();
        m_in.Push(&frame, 1);
        frames.DropOversize();
        m_in.WaitForRoom(m_hStop.get(), m_hError.get());
    } else {
        // Every whole frame this read brought in is queued in one pass of
        // the queue's lock, which the dispatcher needs too.
        CReceiveQueue::Frame batch[kFramesPerPush];
        DWORD count = 0;
        batch[count++] = frame;
        while (count < kFramesPerPush) {
            frame = frames.Next();
            if (frame.step != CReceiveQueue::kFrame) break;
            if (frame.length != 0) batch[count++] = frame;
        }
        QueueFrames(batch, count);
    }
    // Hand the processor over once per burst (before the next read would
    // block), not once per frame: a yield costs a context switch.
    if (frames.Staged() < pipewire::kFrameLengthSize) Sleep(0);
}

void CChannel::QueueFrames(const CReceiveQueue::Frame* batch, DWORD count) {
    for (DWORD queued = 0; queued < count;) {
        queued += m_in.Push(batch + queued, count - queued);
        // An owner that takes messages slower than they come stops the
        // reader here, and so, through the pipe, the service.
        m_in.WaitForRoom(m_hStop.get(), m_hError.get());
    }
}

void CChannel::OnReadIssued() { m_in.OnReadIssued(); }

// ---- dispatcher ----

unsigned __stdcall CChannel::DispatchThreadProc(void* self) {
    CChannel* channel = static_cast<CChannel*>(self);
    channel->DispatchLoop();
    channel->m_bDispatcherDone = true;
    return 0;
}

void CChannel::DispatchLoop() {
    if (m_ends.stop) {
        if (m_pConnection) m_pConnection->Cancel();
        return;
    }
    for (;;) {
        if (m_ends.aborted) break;
        if (m_ends.error) {
            OnDeliveryPaused();
            if (m_in.DeliverBreak([this] { return OnBroken() != FALSE; }, kDispatchPollMs)) break;
        } else if (m_ends.stop) {
            break;
        }
        // The queue's lock is passed once per batch of messages, not per
        // message: the reader takes it for every read it queues.
        DWORD size = 0;
        LONG takes = 0;
        bool last = false;
        if (!m_in.Front(&size, &takes, &last)) {
            OnDeliveryPaused();
            m_in.WaitForMessage(kDispatchPollMs);
            continue;
        }
        if (size != 0) OnData(size);
        if (last) OnDeliveryPaused();
        if (m_ends.stop) break;
        // A message the owner could not take (no room for it yet) is offered
        // again after the ordinary poll, not at once: that would spin a processor.
        if (m_in.Takes() == takes) {
            OnDeliveryPaused();
            WaitForSingleObject(m_hStop.get(), kDispatchPollMs);
        }
    }
    OnDeliveryPaused();

    if (m_pConnection) m_pConnection->Cancel();
    if (m_ends.error || m_ends.aborted) {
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
