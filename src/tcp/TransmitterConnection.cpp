#include "tcp/TransmitterConnection.h"

#include "logging/Logger.h"
#include "pipe/valtlib.h"

#include <cstdlib>
#include <new>

namespace {

const wchar_t kModule[] = L"TransmitterConnection";
// Carried in the exception to tell the failures apart: 31 for a bad argument, a missing event or
// the first thread, 44 for the second thread.
const unsigned kFirstThreadLine = 31;
const unsigned kSecondThreadLine = 44;

}  // namespace

CTransmitterConnection::CTransmitterConnection(KSHANDLE upper, KSHANDLE lower, IRelayDataCalls* calls,
                                               IRelayEndListener* ended)
    : m_hStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hStart(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hUpper(upper),
      m_hLower(lower),
      m_pCalls(calls),
      m_pEnded(ended),
      m_hUpperEnded(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hLowerEnded(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!m_hStop || !m_hStart || !m_hUpperEnded || !m_hLowerEnded || calls == nullptr) {
        const DWORD code = calls == nullptr ? ERROR_INVALID_PARAMETER : GetLastError();
        throw new valtlib::CValtException(code, kModule, kFirstThreadLine);
    }
    const bool upperOverlapped = upper != 0 && calls->CarriedByPort(upper);
    const bool lowerOverlapped = lower != 0 && calls->CarriedByPort(lower);
    m_bOnPort = completionport::Running() && upper != 0 && lower != 0 &&
                (upperOverlapped || calls->SignalsReadable(upper)) && (lowerOverlapped || calls->SignalsReadable(lower));
    if (m_bOnPort) {
        m_down.overlappedRead = m_up.overlappedWrite = upperOverlapped;
        m_up.overlappedRead = m_down.overlappedWrite = lowerOverlapped;
        m_failedWriteEnd.relay = this;
        m_down.relay = this;
        m_down.thread = L"ReadFomListenerThread";
        m_down.from = upper;
        m_down.to = lower;
        m_down.buffer = m_downBuffer;
        m_down.chunk = kUpperChunk;
        m_down.ended = &m_bUpperEnded;
        m_down.endedEvent = &m_hUpperEnded;
        m_up.relay = this;
        m_up.thread = L"ReadFomConnectorThread";
        m_up.from = lower;
        m_up.to = upper;
        m_up.chunk = kLowerChunk;
        m_up.ended = &m_bLowerEnded;
        m_up.endedEvent = &m_hLowerEnded;
        LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::ReadFomListenerThread Begin...");
        LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::ReadFomConnectorThread: Begin");
        m_upBuffer.reset(static_cast<BYTE*>(std::malloc(kLowerChunk)));
        m_up.buffer = m_upBuffer.get();
        if (!m_upBuffer)
            LogMessage(g_pLogger, LOG_ERROR, L"CTransmitterConnection::ReadFomConnectorThread malloc %i failed",
                       static_cast<int>(kLowerChunk));
        return;
    }
    if (StartThread(ListenerThreadProc, this, kThreadSuspended, &m_hListenerThread) != ERROR_SUCCESS)
        throw new valtlib::CValtException(kModule, kFirstThreadLine);
    if (StartThread(ConnectorThreadProc, this, kThreadSuspended, &m_hConnectorThread) != ERROR_SUCCESS) {
        const DWORD code = GetLastError();
        m_hListenerThread.Resume();
        ResetEvent(m_hStart.get());
        StopThreadsAndWait();
        throw new valtlib::CValtException(code, kModule, kSecondThreadLine);
    }
    m_hListenerThread.Resume();
    m_hConnectorThread.Resume();
}

DWORD CTransmitterConnection::Create(KSHANDLE upper, KSHANDLE lower, IRelayDataCalls* calls,
                                     std::shared_ptr<CTransmitterConnection>* out, IRelayEndListener* ended) {
    try {
        *out = std::make_shared<CTransmitterConnection>(upper, lower, calls, ended);
        return ERROR_SUCCESS;
    } catch (valtlib::CValtException* e) {
        const DWORD code = e->m_code != ERROR_SUCCESS ? e->m_code : ERROR_NOT_ENOUGH_MEMORY;
        delete e;
        return code;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

CTransmitterConnection::~CTransmitterConnection() {
    ResetEvent(m_hStart.get());
    StopThreadsAndWait();
    // A failed write closed both already.
    if (Flag(m_bSidesClosed)) return;
    if (m_hUpper != 0) {
        LogMessage(g_pLogger, LOG_DEBUG,
                   L"CTransmitterConnection::~CTransmitterConnection close listen from next server handle: 0x%p",
                   m_hUpper);
        m_pCalls->CloseConnection(m_hUpper);
    }
    if (m_hLower != 0) {
        LogMessage(g_pLogger, LOG_DEBUG,
                   L"CTransmitterConnection::~CTransmitterConnection close connection to physical side handle: 0x%p",
                   m_hLower);
        m_pCalls->CloseConnection(m_hLower);
    }
}

void CTransmitterConnection::Signal(std::atomic<bool>* flag, const OwnedHandle& event) {
    flag->store(true);
    SetEvent(event.get());
}

void CTransmitterConnection::Start() {
    Signal(&m_bStarted, m_hStart);
    if (!m_bOnPort) return;
    CsGuard lock(m_csIo);
    if (Flag(m_bStopping)) return;
    IssueRead(&m_down);
    if (m_up.buffer) IssueRead(&m_up);
}

void CTransmitterConnection::StopThreadsAndWait() {
    LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::StopThreadsAndWait.");
    m_bStarted.store(false);
    ResetEvent(m_hStart.get());
    {
        // Nothing is issued after this: what is out now is all there will be.
        CsGuard lock(m_csIo);
        Signal(&m_bStopping, m_hStop);
    }
    if (m_bOnPort) {
        m_pCalls->CancelIo(m_hUpper);
        m_pCalls->CancelIo(m_hLower);
    }
    LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::StopThreadsAndWait -> wait for ReadFomListenerThread...");
    m_hListenerThread.Join();
    LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::StopThreadsAndWait -> wait for ReadFomConnectorThread...");
    m_hConnectorThread.Join();
    if (m_bOnPort) {
        m_ioGate.Retire();
        LogPortEnds();
    }
    LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::StopThreadsAndWait -> all stopped.");
}

bool CTransmitterConnection::WaitSourceEnded(KSHANDLE handle, DWORD timeoutMs) {
    const OwnedHandle* ended = handle == m_hUpper ? &m_hUpperEnded : handle == m_hLower ? &m_hLowerEnded : nullptr;
    if (handle == 0 || ended == nullptr) return false;
    HANDLE waits[2] = {ended->get(), m_hStop.get()};
    // With both events set the lower index wins, so a source that ended before the stop still
    // gives true. Ended events are never reset, and later calls return at once.
    return WaitForMultipleObjects(2, waits, FALSE, timeoutMs) == WAIT_OBJECT_0;
}

void CTransmitterConnection::MarkSourceEnded(std::atomic<bool>* flag, const OwnedHandle& event) {
    if (!Flag(*flag)) Signal(flag, event);
}

bool CTransmitterConnection::WaitForTurn() {
    for (;;) {
        if (Flag(m_bStopping)) return false;
        if (Flag(m_bStarted)) return true;
        HANDLE waits[2] = {m_hStart.get(), m_hStop.get()};
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 + 1) return false;
        // When both events are set the wait reports only the first, so the stop is asked for
        // separately. A plain start wake goes round again and lets the flags decide.
        if (r == WAIT_OBJECT_0 && WaitForSingleObject(m_hStop.get(), 0) == WAIT_OBJECT_0) return false;
    }
}

void CTransmitterConnection::EndAfterFailedWrite(const wchar_t* thread, KSHANDLE target, DWORD code, DWORD unwritten,
                                                 bool closeNow) {
    // A side already gone takes nothing more, and its close ends the relay
    // once the other direction drained: only this direction stops.
    if (code == ERROR_FILE_NOT_FOUND) return;
    // The first failure ends the relay; the other direction's writes fail after it.
    if (m_bSidesClosed.exchange(true)) return;
    LogMessage(g_pLogger, LOG_ERROR,
               L"CTransmitterConnection::%s: conn=%x: a write failed, error %u, with %u bytes of the stream not "
               L"written; the stream cannot go on past them, so both sides close: conn=%x, conn=%x",
               thread, target, code, unwritten, m_hUpper, m_hLower);
    // Neither direction writes again: what either side gets is an exact prefix.
    {
        CsGuard lock(m_csIo);
        Signal(&m_bStopping, m_hStop);
    }
    if (!closeNow) {
        m_ioGate.AddRef();
        m_failedWriteEnd.ov = {};
        if (completionport::Post(&m_failedWriteEnd) == ERROR_SUCCESS) return;
        m_ioGate.ReleaseRef();
    }
    CloseSidesAfterFailure();
}

void CTransmitterConnection::CloseSidesAfterFailure() {
    if (m_hUpper != 0) m_pCalls->CloseConnection(m_hUpper);
    if (m_hLower != 0) m_pCalls->CloseConnection(m_hLower);
    // No close event of either side will come for a close made here.
    if (m_pEnded) m_pEnded->OnRelayEnded(this);
}

void CTransmitterConnection::FailedWriteEnd::OnComplete(DWORD, DWORD) {
    CTransmitterConnection* const owner = relay;
    owner->CloseSidesAfterFailure();
    owner->m_ioGate.ReleaseRef();
}

void CTransmitterConnection::Pause(DWORD ms) { WaitForSingleObject(m_hStop.get(), ms); }

unsigned __stdcall CTransmitterConnection::ListenerThreadProc(void* self) {
    static_cast<CTransmitterConnection*>(self)->ReadFomListenerThread();
    return 0;
}

unsigned __stdcall CTransmitterConnection::ConnectorThreadProc(void* self) {
    static_cast<CTransmitterConnection*>(self)->ReadFomConnectorThread();
    return 0;
}

void CTransmitterConnection::ReadFomListenerThread() {
    LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::ReadFomListenerThread Begin...");
    BYTE buffer[kUpperChunk];
    while (WaitForTurn()) {
        DWORD count = kUpperChunk;
        SetLastError(ERROR_SUCCESS);
        if (!m_pCalls->ReadData(m_hUpper, buffer, &count, 0)) {
            if (GetLastError() != ERROR_TIMEOUT) MarkSourceEnded(&m_bUpperEnded, m_hUpperEnded);
            Pause(kUpperIdleMs);
            continue;
        }
        if (count == 0) {
            Pause(kNothingReadMs);
            continue;
        }
        LogMessage(g_pLogger, LOG_TRACE,
                   L"CTransmitterConnection::ReadFomListenerThread: : read from upper node (0x%p) %d bytes...", m_hUpper,
                   count);
        DWORD done = 0;
        while (done < count) {
            DWORD n = count - done;
            SetLastError(ERROR_SUCCESS);
            if (!m_pCalls->WriteData(m_hLower, buffer + done, &n)) {
                const DWORD code = GetLastError();
                LogMessage(g_pLogger, LOG_DEBUG,
                           L"CTransmitterConnection::ReadFomListenerThread: : error write to lower node (0x%p), err=%d",
                           m_hLower, code);
                EndAfterFailedWrite(L"ReadFomListenerThread", m_hLower, code, count - done);
                break;
            }
            LogMessage(g_pLogger, LOG_DEBUG,
                       L"CTransmitterConnection::ReadFomListenerThread: : upper node (0x%p) -> lower node (0x%p): %d bytes",
                       m_hUpper, m_hLower, n);
            // A call that took nothing without failing would repeat for ever.
            if (n == 0) {
                EndAfterFailedWrite(L"ReadFomListenerThread", m_hLower, ERROR_WRITE_FAULT, count - done);
                break;
            }
            done += n;
        }
        // Past a hole nothing more of this stream crosses.
        if (done < count) {
            MarkSourceEnded(&m_bUpperEnded, m_hUpperEnded);
            break;
        }
    }
    LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::ReadFomListenerThread: End");
}

void CTransmitterConnection::ReadFomConnectorThread() {
    LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::ReadFomConnectorThread: Begin");
    OwnedMalloc buffer(kLowerChunk);
    if (!buffer) {
        LogMessage(g_pLogger, LOG_ERROR, L"CTransmitterConnection::ReadFomConnectorThread malloc %i failed",
                   static_cast<int>(kLowerChunk));
        return;
    }
    while (WaitForTurn()) {
        DWORD count = kLowerChunk;
        SetLastError(ERROR_SUCCESS);
        if (!m_pCalls->ReadData(m_hLower, buffer.get(), &count, kLowerReadWaitMs)) {
            // A time-out paced the loop already; a side that is gone answers
            // at once and would otherwise be asked again without pause.
            if (GetLastError() != ERROR_TIMEOUT) {
                MarkSourceEnded(&m_bLowerEnded, m_hLowerEnded);
                Pause(kLowerReadWaitMs);
            }
            continue;
        }
        if (count == 0) {
            Pause(kNothingReadMs);
            continue;
        }
        DWORD done = 0;
        while (done < count) {
            DWORD n = count - done;
            SetLastError(ERROR_SUCCESS);
            if (!m_pCalls->WriteData(m_hUpper, buffer.get() + done, &n)) {
                EndAfterFailedWrite(L"ReadFomConnectorThread", m_hUpper, GetLastError(), count - done);
                break;
            }
            LogMessage(g_pLogger, LOG_DEBUG, L"Transmitter: lower node (0x%p) -> upper node (0x%p): %d bytes", m_hLower,
                       m_hUpper, n);
            if (n == 0) {
                EndAfterFailedWrite(L"ReadFomConnectorThread", m_hUpper, ERROR_WRITE_FAULT, count - done);
                break;
            }
            done += n;
        }
        if (done < count) {
            MarkSourceEnded(&m_bLowerEnded, m_hLowerEnded);
            break;
        }
    }
    LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::ReadFomConnectorThread: End");
}

// ---- the directions on the completion port ----

void CTransmitterConnection::IssueRead(PortDirection* d) {
    d->count = d->done = 0;
    m_ioGate.AddRef();
    DWORD code;
    if (d->overlappedRead) {
        d->step = PortDirection::kReading;
        code = m_pCalls->BeginRead(d->from, d->buffer, d->chunk, d);
    } else {
        d->step = PortDirection::kWaitingReadable;
        code = m_pCalls->WhenReadable(d->from, d);
    }
    if (code == ERROR_SUCCESS) return;
    d->step = PortDirection::kIdle;
    m_ioGate.ReleaseRef();
    // A stream that cannot be read gives nothing more: the direction ends.
    MarkSourceEnded(d->ended, *d->endedEvent);
}

void CTransmitterConnection::IssueWrite(PortDirection* d) {
    d->step = PortDirection::kWriting;
    m_ioGate.AddRef();
    const DWORD code = m_pCalls->BeginWrite(d->to, d->buffer + d->done, d->count - d->done, d);
    if (code == ERROR_SUCCESS) return;
    d->step = PortDirection::kIdle;
    m_ioGate.ReleaseRef();
    OnPortWrite(d, code, 0);
}

void CTransmitterConnection::PortDirection::OnRelayIoDone(DWORD code, DWORD bytes) {
    CTransmitterConnection* const owner = relay;
    const Step was = step;
    step = kIdle;
    if (was == kWriting) {
        owner->OnPortWrite(this, code, bytes);
    } else if (was == kReading) {
        owner->OnPortRead(this, code, bytes);
    } else {
        owner->OnReadable(this);
    }
    // The reference of the call that completed, last: the relay may go after it.
    owner->m_ioGate.ReleaseRef();
}

void CTransmitterConnection::OnReadable(PortDirection* d) {
    // The data is queued in the library: reads without a wait take it, chunk
    // by chunk as a thread's loop would, and only a read that finds nothing
    // (or a run of chunks long enough) waits on the port again.
    for (unsigned round = 0; round < kInlineChunks; ++round) {
        if (Flag(m_bStopping)) return;
        DWORD count = d->chunk;
        SetLastError(ERROR_SUCCESS);
        if (!m_pCalls->ReadData(d->from, d->buffer, &count, 0)) {
            const DWORD code = GetLastError();
            if (code != ERROR_TIMEOUT) {
                OnPortRead(d, code, 0);
                return;
            }
            count = 0;
        }
        if (count == 0) break;
        if (d->overlappedWrite) {
            // Its completion issues the next read.
            OnPortRead(d, ERROR_SUCCESS, count);
            return;
        }
        if (!ReadChunkDone(d, count) || !WriteOnThisWorker(d)) return;
    }
    CsGuard lock(m_csIo);
    if (!Flag(m_bStopping)) IssueRead(d);
}

bool CTransmitterConnection::ReadChunkDone(PortDirection* d, DWORD bytes) {
    if (Flag(m_bStopping)) return false;
    if (d == &m_down)
        LogMessage(g_pLogger, LOG_TRACE,
                   L"CTransmitterConnection::ReadFomListenerThread: : read from upper node (0x%p) %d bytes...", m_hUpper,
                   bytes);
    d->count = bytes;
    d->done = 0;
    return true;
}

void CTransmitterConnection::OnPortRead(PortDirection* d, DWORD code, DWORD bytes) {
    if (Flag(m_bStopping)) return;
    if (code != ERROR_SUCCESS || bytes == 0) {
        MarkSourceEnded(d->ended, *d->endedEvent);
        return;
    }
    if (!ReadChunkDone(d, bytes)) return;
    if (!d->overlappedWrite) {
        // A TCP read's chunk to a tunnel: then the next overlapped read.
        if (!WriteOnThisWorker(d)) return;
        CsGuard lock(m_csIo);
        if (!Flag(m_bStopping)) IssueRead(d);
        return;
    }
    CsGuard lock(m_csIo);
    if (Flag(m_bStopping)) return;
    IssueWrite(d);
}

bool CTransmitterConnection::WriteOnThisWorker(PortDirection* d) {
    // The writes that wait (a tunnel's, for room in its pipe), without the
    // lock: a stop meanwhile waits for them as it waits for a thread's.
    for (;;) {
        DWORD n = d->count - d->done;
        SetLastError(ERROR_SUCCESS);
        DWORD code = ERROR_SUCCESS;
        if (!m_pCalls->WriteData(d->to, d->buffer + d->done, &n)) {
            code = GetLastError();
            n = 0;
        }
        switch (OnPortWrite(d, code, n)) {
        case kWriteMore:
            continue;
        case kChunkWritten:
            return true;
        case kDirectionOver:
            return false;
        }
    }
}

CTransmitterConnection::WriteOutcome CTransmitterConnection::OnPortWrite(PortDirection* d, DWORD code, DWORD bytes) {
    // Taken back by the stop: the sides close after it anyway.
    if (Flag(m_bStopping) && (code != ERROR_SUCCESS || d->done + bytes < d->count)) return kDirectionOver;
    const bool down = d == &m_down;
    if (code != ERROR_SUCCESS) {
        if (down)
            LogMessage(g_pLogger, LOG_DEBUG,
                       L"CTransmitterConnection::ReadFomListenerThread: : error write to lower node (0x%p), err=%d",
                       m_hLower, code);
        EndAfterFailedWrite(d->thread, d->to, code, d->count - d->done, false);
        MarkSourceEnded(d->ended, *d->endedEvent);
        return kDirectionOver;
    }
    if (down) {
        LogMessage(g_pLogger, LOG_DEBUG,
                   L"CTransmitterConnection::ReadFomListenerThread: : upper node (0x%p) -> lower node (0x%p): %d bytes",
                   m_hUpper, m_hLower, bytes);
    } else {
        LogMessage(g_pLogger, LOG_DEBUG, L"Transmitter: lower node (0x%p) -> upper node (0x%p): %d bytes", m_hLower,
                   m_hUpper, bytes);
    }
    // A call that took nothing without failing would repeat for ever.
    if (bytes == 0) {
        EndAfterFailedWrite(d->thread, d->to, ERROR_WRITE_FAULT, d->count - d->done, false);
        MarkSourceEnded(d->ended, *d->endedEvent);
        return kDirectionOver;
    }
    if (Flag(m_bStopping)) return kDirectionOver;
    d->done += bytes;
    if (!d->overlappedWrite) return d->done < d->count ? kWriteMore : kChunkWritten;
    CsGuard lock(m_csIo);
    if (Flag(m_bStopping)) return kDirectionOver;
    if (d->done < d->count) {
        IssueWrite(d);
    } else {
        IssueRead(d);
    }
    return kDirectionOver;
}

void CTransmitterConnection::LogPortEnds() {
    if (m_bPortEndsLogged.exchange(true)) return;
    LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::ReadFomListenerThread: End");
    LogMessage(g_pLogger, LOG_DEBUG, L"CTransmitterConnection::ReadFomConnectorThread: End");
}
