#include "pipe/PipeConnection.h"

#include "pipe/PipeMessages.h"
#include "pipe/PipeServerOwner.h"

#include <algorithm>
#include <new>

using valtlib::CValtException;

namespace {

const wchar_t kConnectionModule[] = L"Connection";
const wchar_t kPipeConnectionModule[] = L"PipeConnection";
const wchar_t kPipeClientModule[] = L"PipeClient";

// A stalled writer looks at the cancel flag at least this often.
const DWORD kWriteWaitMs = 1000;
const DWORD kOpenRetrySleepMs = 100;

}  // namespace

// ---- CConnection ----

CConnection::CConnection(CConnectionOwner* owner) : m_pOwner(owner) {
    if (owner == nullptr) throw new CValtException(ERROR_INVALID_PARAMETER, kConnectionModule, __LINE__);
    m_hCancel.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_hCancel) throw new CValtException(kConnectionModule, __LINE__);
}

CConnection::~CConnection() = default;

void CConnection::Close() {
    if (m_pOwner) m_pOwner->Close(this);
    delete this;
}

void CConnection::Cancel() {
    // Set the flag first: a thread that finds it clear is about to wait on the event.
    if (m_bCancelled.exchange(1) == 0) SetEvent(m_hCancel.get());
}

BOOL CConnection::ReadAll(void* buffer, DWORD size, IReadIssued* issued) {
    BYTE* p = static_cast<BYTE*>(buffer);
    try {
        while (size > 0) {
            DWORD n = size;
            Read(p, &n, issued);
            p += n;
            size -= n;
        }
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
    return TRUE;
}

void CConnection::WriteAll(const void* data, DWORD size) {
    const BYTE* p = static_cast<const BYTE*>(data);
    while (size > 0) {
        DWORD n = size;
        Write(p, &n);
        p += n;
        size -= n;
    }
}

// ---- CPipeConnection ----

CPipeConnection::CPipeConnection(CConnectionOwner* owner, HANDLE pipe) : CConnection(owner) {
    if (owner == nullptr || pipe == INVALID_HANDLE_VALUE || pipe == nullptr)
        throw new CValtException(ERROR_INVALID_PARAMETER, kPipeConnectionModule, __LINE__);
    m_hReadEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!m_hReadEvent) throw new CValtException(kPipeConnectionModule, __LINE__);
    m_hWriteEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!m_hWriteEvent) throw new CValtException(kPipeConnectionModule, __LINE__);
    ZeroMemory(&m_ovRead, sizeof(m_ovRead));
    m_ovRead.hEvent = m_hReadEvent.get();
    ZeroMemory(&m_ovWrite, sizeof(m_ovWrite));
    m_ovWrite.hEvent = m_hWriteEvent.get();
    m_hPipe.reset(pipe);
}

CPipeConnection::~CPipeConnection() = default;

void CPipeConnection::ThrowCancelled(OVERLAPPED* ov, unsigned line) {
    CancelIo(m_hPipe.get());
    // The system may still write into the buffer and the OVERLAPPED until the
    // cancelled operation has completed; wait for that before anyone reuses them.
    DWORD ignored = 0;
    GetOverlappedResult(m_hPipe.get(), ov, &ignored, TRUE);
    throw new CValtException(ERROR_CANCELLED, kPipeConnectionModule, line);
}

BOOL CPipeConnection::Read(void* buffer, DWORD* size, IReadIssued* issued) {
    DWORD got = 0;
    if (!ReadFile(m_hPipe.get(), buffer, *size, nullptr, &m_ovRead)) {
        DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) throw new CValtException(err, kPipeConnectionModule, __LINE__);
        if (issued) issued->OnReadIssued();
        HANDLE waits[2] = {m_hReadEvent.get(), m_hCancel.get()};
        for (;;) {
            DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (r == WAIT_OBJECT_0 + 1) ThrowCancelled(&m_ovRead, __LINE__);
            if (r != WAIT_OBJECT_0) throw new CValtException(kPipeConnectionModule, __LINE__);
            if (GetOverlappedResult(m_hPipe.get(), &m_ovRead, &got, FALSE)) break;
            err = GetLastError();
            // A stale signal from an earlier operation: keep waiting for this one.
            if (err != ERROR_IO_INCOMPLETE) throw new CValtException(err, kPipeConnectionModule, __LINE__);
        }
    } else {
        if (issued) issued->OnReadIssued();
        // Completed at once: no wait needed, but a cancel still wins.
        if (IsCancelled()) ThrowCancelled(&m_ovRead, __LINE__);
        if (!GetOverlappedResult(m_hPipe.get(), &m_ovRead, &got, FALSE))
            throw new CValtException(kPipeConnectionModule, __LINE__);
    }
    *size = got;
    return TRUE;
}

BOOL CPipeConnection::Write(const void* data, DWORD* size) {
    for (;;) {
        DWORD done = 0;
        if (!WriteFile(m_hPipe.get(), data, *size, nullptr, &m_ovWrite)) {
            DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING) throw new CValtException(err, kPipeConnectionModule, __LINE__);
            HANDLE waits[2] = {m_hWriteEvent.get(), m_hCancel.get()};
            for (;;) {
                if (IsCancelled()) ThrowCancelled(&m_ovWrite, __LINE__);
                DWORD r = WaitForMultipleObjects(2, waits, FALSE, kWriteWaitMs);
                if (r == WAIT_TIMEOUT || r == WAIT_OBJECT_0 + 1) continue;
                if (r != WAIT_OBJECT_0) throw new CValtException(kPipeConnectionModule, __LINE__);
                SetLastError(ERROR_SUCCESS);
                if (GetOverlappedResult(m_hPipe.get(), &m_ovWrite, &done, FALSE)) break;
                err = GetLastError();
                if (err != ERROR_IO_INCOMPLETE) throw new CValtException(err, kPipeConnectionModule, __LINE__);
            }
        } else {
            if (IsCancelled()) ThrowCancelled(&m_ovWrite, __LINE__);
            if (!GetOverlappedResult(m_hPipe.get(), &m_ovWrite, &done, FALSE))
                throw new CValtException(kPipeConnectionModule, __LINE__);
        }
        if (done != 0 || *size == 0) {
            *size = done;
            return TRUE;
        }
        // Nothing was taken: issue the write again.
    }
}

BOOL CPipeConnection::Flush() { return FlushFileBuffers(m_hPipe.get()); }

void CPipeConnection::Close() {
    // Flushing waits until the service has read everything; after a cancel the
    // stream is being abandoned, and a service that stopped reading would hold
    // this thread for ever. Bytes already written stay readable after the close.
    if (!IsCancelled()) FlushFileBuffers(m_hPipe.get());
    m_hPipe.reset();
    CConnection::Close();
}

// ---- CPipeClient ----

std::wstring CPipeClient::FullPipeName(const wchar_t* name, BOOL appendSessionId) {
    if (name == nullptr) throw new CValtException(ERROR_INVALID_PARAMETER, kPipeClientModule, __LINE__);
    std::wstring full = pipewire::kPipePrefix;
    full += name;
    if (appendSessionId) {
        DWORD sessionId = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &sessionId)) throw new CValtException(kPipeClientModule, __LINE__);
        full += L':';
        full += std::to_wstring(sessionId);
    }
    return full;
}

CPipeConnection* CPipeClient::OpenPipe(const wchar_t* name, BOOL appendSessionId, SECURITY_ATTRIBUTES* securityAttributes,
                                       DWORD waitMs) {
    const std::wstring full = FullPipeName(name, appendSessionId);
    DWORD waited = 0;
    for (;;) {
        // Identification only: a process posing as the service cannot act as this caller.
        OwnedHandle pipe(CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, securityAttributes, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe) {
            // Checked before anything is read or written: a process that took
            // the name first gets nothing and says nothing.
            std::wstring owner;
            const DWORD checked = pipeserver::CheckOwner(pipe.get(), &owner);
            if (checked != ERROR_SUCCESS) {
                m_refusedOwner = owner;
                throw new CValtException(checked, kPipeClientModule, __LINE__);
            }
            CPipeConnection* connection = nullptr;
            try {
                connection = new CPipeConnection(this, pipe.get());
            } catch (const std::bad_alloc&) {
                throw new CValtException(ERROR_NOT_ENOUGH_MEMORY, kPipeClientModule, __LINE__);
            }
            (void)pipe.release();
            return connection;
        }
        DWORD err = GetLastError();
        if (err != ERROR_PIPE_BUSY && err != ERROR_FILE_NOT_FOUND) throw new CValtException(err, kPipeClientModule, __LINE__);
        // waited never passes waitMs, so what is left never wraps; a wait
        // that has run out is not turned into the pipe's default (0).
        if (waitMs != 0 && waited >= waitMs) throw new CValtException(err, kPipeClientModule, __LINE__);
        if (WaitNamedPipeW(full.c_str(), waitMs - waited)) continue;
        err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND && waited < waitMs) {
            const DWORD step = std::min(kOpenRetrySleepMs, waitMs - waited);
            waited += step;
            Sleep(step);
            continue;
        }
        throw new CValtException(err, kPipeClientModule, __LINE__);
    }
}
