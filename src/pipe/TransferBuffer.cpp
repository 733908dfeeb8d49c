#include "pipe/TransferBuffer.h"

#include "logging/BuffersList.h"
#include "pipe/valtlib.h"

#include <new>

namespace {

const wchar_t kModule[] = L"TransferBuffer";

// Bytes of a record that cannot be assembled (out of memory) are read off in
// pieces of this size, so one bad record cannot stall the queue.
const DWORD kDropPiece = 4096;

// A waiter spins this often before it blocks in the kernel.
const DWORD kSpinCount = 4000;

}  // namespace

CTransferBuffer::CTransferBuffer() : CTransferBuffer(true) {}

CTransferBuffer::CTransferBuffer(bool withWorker) {
    InterlockedExchange(&m_bClosing, withWorker ? 0 : 1);
    if (!withWorker) return;
    SetCriticalSectionSpinCount(m_cs.get(), kSpinCount);
    try {
        m_pQueue = new CBuffersList(CBuffersList::kDefaultBlockSize, TRUE, CBuffersList::kDefaultSpareBlocks);
    } catch (valtlib::CValtException* e) {
        DWORD code = e->m_code;
        delete e;
        throw new valtlib::CValtException(code, kModule, __LINE__);
    } catch (const std::bad_alloc&) {
        throw new valtlib::CValtException(ERROR_NOT_ENOUGH_MEMORY, kModule, __LINE__);
    }

    m_hDataReady.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_hStopThread.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD code = GetLastError();
    if (m_hDataReady && m_hStopThread) {
        // Suspended until the holder knows the thread's id (Stop tests it).
        code = StartThread(&CTransferBuffer::WorkerThread, this, kThreadSuspended, &m_hThread);
    }
    if (!m_hThread) {
        delete m_pQueue;
        m_pQueue = nullptr;
        throw new valtlib::CValtException(code ? code : ERROR_NOT_ENOUGH_MEMORY, kModule, __LINE__);
    }
    m_hThread.Resume();
}

CTransferBuffer::~CTransferBuffer() {
    Stop(TRUE);
    delete m_pQueue;
}

BOOL CTransferBuffer::OnBuffer(const void*, DWORD, BOOL) {
    return FALSE;
}

BOOL CTransferBuffer::Put(const void* data, DWORD size, DWORD) {
    if (InterlockedCompareExchange(&m_bClosing, 0, 0)) return FALSE;
    bool wake = false;
    {
        CsGuard guard(m_cs);
        if (m_bClosing) return FALSE;
        try {
            m_pQueue->Push(size, data);
        } catch (valtlib::CValtException* e) {
            delete e;
            return FALSE;
        } catch (const std::bad_alloc&) {
            return FALSE;
        }
        // The worker clears the flag under the lock when it finds the queue
        // empty; until then it is awake or already signalled.
        if (!m_bWakePending) {
            m_bWakePending = true;
            wake = true;
        }
    }
    if (wake) SetEvent(m_hDataReady.get());
    return TRUE;
}

void CTransferBuffer::Stop(BOOL discard) {
    if (discard) {
        InterlockedExchange(&m_bClosing, 1);
        InterlockedExchange(&m_bDiscarding, 1);
        CsGuard guard(m_cs);
        if (m_pQueue) m_pQueue->Clear(TRUE);
    }
    InterlockedExchange(&m_bStopping, 1);
    if (m_hThread) {
        // Called from OnBuffer: the worker ends when the handler returns.
        if (m_hThread.IsCurrentThread()) return;
        SetEvent(m_hStopThread.get());
        m_hThread.Join();
    }
    // Nobody hands records on any more: say so to later callers of Put.
    InterlockedExchange(&m_bClosing, 1);
}

unsigned __stdcall CTransferBuffer::WorkerThread(void* self) {
    static_cast<CTransferBuffer*>(self)->WorkerLoop();
    return 0;
}

bool CTransferBuffer::TakeRecord(const BYTE** data, DWORD* size, BOOL* isLast, bool clearWake) {
    CsGuard guard(m_cs);
    *data = m_pQueue->Pop(size, TRUE);
    if (!*data) {
        if (m_pQueue->IsEmpty()) {
            if (clearWake) m_bWakePending = false;
            return false;
        }
        // The record could not be assembled: read it off and lose it.
        DWORD left = m_pQueue->FrontSize();
        while (left > 0) {
            DWORD n = 0;
            if (!m_pQueue->ReadPart(left < kDropPiece ? left : kDropPiece, &n) || n == 0) break;
            left -= n;
        }
        *size = 0;
    }
    *isLast = m_pQueue->IsEmpty();
    return true;
}

void CTransferBuffer::WorkerLoop() {
    HANDLE waits[2] = {m_hStopThread.get(), m_hDataReady.get()};
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0 && r != WAIT_OBJECT_0 + 1) return;
        // Hand on everything queued, also when asked to stop without discarding:
        // a record taken from the queue is always handed on, never lost.
        bool lingered = false;
        for (;;) {
            if (InterlockedCompareExchange(&m_bDiscarding, 0, 0)) return;
            DWORD linger = static_cast<DWORD>(InterlockedCompareExchange(&m_dwLingerMs, 0, 0));
            bool stopping = InterlockedCompareExchange(&m_bStopping, 0, 0) != 0;
            bool clearWake = linger == 0 || lingered || stopping;
            const BYTE* data = nullptr;
            DWORD size = 0;
            BOOL isLast = FALSE;
            if (!TakeRecord(&data, &size, &isLast, clearWake)) {
                if (clearWake) break;
                // Producers still see the worker as awake: no signal needed.
                WaitForSingleObject(m_hStopThread.get(), linger);
                lingered = true;
                continue;
            }
            lingered = false;
            if (size == 0) continue;
            if (InterlockedCompareExchange(&m_bDiscarding, 0, 0)) return;
            OnBuffer(data, size, isLast);
        }
        if (InterlockedCompareExchange(&m_bStopping, 0, 0)) return;
    }
}
