#include "pipe/TransferBuffer.h"

#include "logging/BuffersList.h"
#include "pipe/valtlib.h"

#include <cstring>
#include <new>

// Records come in two ways. Normally a producer copies its record into the
// ring without a lock (a contended lock costs a kernel wake-up per hand-over
// once two threads wait for it). A record the ring cannot take now goes into
// the record list under m_cs, and from then on every record does, until the
// worker finds the list empty: so a producer's records never pass each other.
//
// The worker hands on the ring's records in reservation order. A list
// record was put after every ring record its producer had reserved, so when
// the worker takes a batch from the list it first hands on the ring up to
// the reservation point it read under m_cs, then the batch.

namespace {

const wchar_t kModule[] = L"TransferBuffer";

// Bytes of a record that cannot be assembled (out of memory) are read off in
// pieces of this size, so one bad record cannot stall the queue.
const DWORD kDropPiece = 4096;

// List records taken in one go; a larger record is taken alone.
const size_t kListBatchBytes = 64 * 1024;

// A waiter spins this often before it blocks in the kernel.
const DWORD kSpinCount = 4000;

const DWORD kSizeWord = sizeof(DWORD);

// A producer has reserved its record and is still copying it in: let it run,
// and if it does not get the processor soon, stop asking for it.
void LetWriterFinish(DWORD* tries) {
    if (++*tries < 64)
        SwitchToThread();
    else
        Sleep(1);
}

}  // namespace

CTransferBuffer::CTransferBuffer(DWORD ringBytes) : m_ring(ringBytes) {
    if (ringBytes == kNoWorker) {
        m_bClosing = true;
        return;
    }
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

    DWORD code = m_ring.valid() ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
    if (!code) {
        m_hStopThread.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        code = GetLastError();
    }
    if (m_hStopThread) {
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

BOOL CTransferBuffer::Put(const void* data, DWORD size, DWORD) { return PutRecord(data, size, true); }

BOOL CTransferBuffer::PutHeld(const void* data, DWORD size) { return PutRecord(data, size, false); }

BOOL CTransferBuffer::PutRecord(const void* data, DWORD size, bool wake) {
    if (m_bClosing) return FALSE;
    if (size && !data) return FALSE;
    if (!m_bInList && m_ring.TryPut(data, size)) {
        if (wake) WakeWorker();
        return TRUE;
    }
    return PutInList(data, size, wake);
}

BOOL CTransferBuffer::PutInList(const void* data, DWORD size, bool wake) {
    {
        CsGuard guard(m_cs);
        if (m_bClosing) return FALSE;
        if (!m_bInList) {
            if (m_ring.TryPut(data, size)) {
                guard.Unlock();
                if (wake) WakeWorker();
                return TRUE;
            }
            m_bInList = true;
        }
        try {
            m_pQueue->Push(size, data);
        } catch (valtlib::CValtException* e) {
            delete e;
            return FALSE;
        } catch (const std::bad_alloc&) {
            return FALSE;
        }
    }
    // The record is in before the worker's sleeping flag is read.
    MemoryBarrier();
    if (wake) WakeWorker();
    return TRUE;
}

void CTransferBuffer::WakeWorker() {
    // Only a worker that has said it goes to sleep needs the signal. It said
    // so under m_csWake, so once the lock is had it is inside its wait.
    if (m_bSleeping && m_bSleeping.exchange(false)) {
        CsGuard guard(m_csWake);
        WakeConditionVariable(&m_cvWake);
    }
}

void CTransferBuffer::Stop(BOOL discard) {
    if (discard) {
        m_bClosing = true;
        m_bDiscarding = true;
        CsGuard guard(m_cs);
        if (m_pQueue) m_pQueue->Clear(TRUE);
    }
    m_bStopping = true;
    if (m_hThread) {
        // Called from OnBuffer: the worker ends when the handler returns.
        if (m_hThread.IsCurrentThread()) return;
        SetEvent(m_hStopThread.get());
        {
            CsGuard guard(m_csWake);
            WakeConditionVariable(&m_cvWake);
        }
        m_hThread.Join();
    }
    // Nobody hands records on any more: say so to later callers of Put.
    m_bClosing = true;
}

unsigned __stdcall CTransferBuffer::WorkerThread(void* self) {
    static_cast<CTransferBuffer*>(self)->WorkerLoop();
    return 0;
}

bool CTransferBuffer::Ready() {
    const BYTE* data;
    DWORD size;
    return m_ring.Front(&data, &size) || m_bInList;
}

bool CTransferBuffer::ListEmpty() {
    if (!m_bInList) return true;
    CsGuard guard(m_cs);
    return m_pQueue->IsEmpty() != FALSE;
}

void CTransferBuffer::HandOnFront(const BYTE* data, DWORD size, bool batchFollows) {
    // isLast lets a handler flush what it gathers: it must be set on the
    // last record before the worker runs dry.
    BOOL isLast = (!batchFollows && !m_ring.NextReady() && ListEmpty()) ? TRUE : FALSE;
    if (size) OnBuffer(data, size, isLast);
    m_ring.PopFront();
}

void CTransferBuffer::HandOnRingUpTo(DWORD end) {
    DWORD tries = 0;
    while (!m_ring.FreedUpTo(end)) {
        if (m_bDiscarding) return;
        const BYTE* data;
        DWORD size;
        if (!m_ring.Front(&data, &size)) {
            LetWriterFinish(&tries);
            continue;
        }
        tries = 0;
        HandOnFront(data, size, true);
    }
}

bool CTransferBuffer::FitsBatch(DWORD size) const {
    return size < kListBatchBytes / 4 && kSizeWord + size <= m_batch.capacity() - m_batch.size();
}

bool CTransferBuffer::HandOnListBatch() {
    m_batch.clear();
    // Taken when first needed; without it every list record is handed on alone.
    try {
        m_batch.reserve(kListBatchBytes);
    } catch (const std::bad_alloc&) {
    }
    const BYTE* alone = nullptr;
    DWORD aloneSize = 0;
    DWORD ringEnd;
    bool emptied = false;
    {
        CsGuard guard(m_cs);
        ringEnd = m_ring.ReservedEnd();
        for (;;) {
            if (m_pQueue->IsEmpty()) {
                // Producers may use the ring again; what they reserve from
                // now on lies after ringEnd, so after this batch.
                m_bInList = false;
                emptied = true;
                break;
            }
            // A large record is handed on from the list's own buffer, not copied again.
            DWORD front = m_pQueue->FrontSize();
            if (!m_batch.empty() && !FitsBatch(front)) break;
            DWORD size = 0;
            const BYTE* data = m_pQueue->Pop(&size, TRUE);
            if (!data) {
                // The record could not be assembled: read it off and lose it.
                DWORD left = m_pQueue->FrontSize();
                while (left > 0) {
                    DWORD n = 0;
                    if (!m_pQueue->ReadPart(left < kDropPiece ? left : kDropPiece, &n) || n == 0) break;
                    left -= n;
                }
                continue;
            }
            if (!FitsBatch(size)) {
                // The batch is empty. The bytes stay valid until the worker's next Pop.
                alone = data;
                aloneSize = size;
                break;
            }
            size_t at = m_batch.size();
            m_batch.resize(at + kSizeWord + size);  // within the capacity: no allocation
            std::memcpy(m_batch.data() + at, &size, kSizeWord);
            if (size) std::memcpy(m_batch.data() + at + kSizeWord, data, size);
        }
        if (!emptied && m_pQueue->IsEmpty()) {
            m_bInList = false;
            emptied = true;
        }
    }
    if (m_batch.empty() && !alone) return false;
    HandOnRingUpTo(ringEnd);
    // The last record taken is the queue's last when it emptied the list and
    // the ring has nothing ready.
    auto nothingAfter = [&] {
        const BYTE* next;
        DWORD nextSize;
        return emptied && !m_ring.Front(&next, &nextSize);
    };
    for (size_t at = 0; at < m_batch.size();) {
        if (m_bDiscarding) return true;
        DWORD size;
        std::memcpy(&size, m_batch.data() + at, kSizeWord);
        at += kSizeWord;
        bool last = at + size == m_batch.size() && !alone;
        if (size) OnBuffer(m_batch.data() + at, size, (last && nothingAfter()) ? TRUE : FALSE);
        at += size;
    }
    if (alone && aloneSize && !m_bDiscarding) OnBuffer(alone, aloneSize, nothingAfter() ? TRUE : FALSE);
    return true;
}

bool CTransferBuffer::HandOnReady() {
    bool any = false;
    const BYTE* data;
    DWORD size;
    while (m_ring.Front(&data, &size)) {
        if (m_bDiscarding) return true;
        HandOnFront(data, size, false);
        any = true;
    }
    if (m_bInList && HandOnListBatch()) return true;
    return any;
}

void CTransferBuffer::WorkerLoop() {
    // Hand on everything queued, also when asked to stop without discarding:
    // a record taken from the queue is always handed on, never lost.
    bool lingered = false;
    DWORD tries = 0;
    for (;;) {
        if (m_bDiscarding) return;
        if (HandOnReady()) {
            lingered = false;
            tries = 0;
            continue;
        }
        if (m_bDiscarding) return;
        if (m_bStopping) {
            if (m_ring.FreedUpTo(m_ring.ReservedEnd()) && !m_bInList) return;
            LetWriterFinish(&tries);
            continue;
        }
        m_ring.Publish();
        const DWORD linger = m_dwLingerMs;
        if (linger && !lingered) {
            // Producers still see the worker as awake: no signal needed.
            if (WaitForSingleObject(m_hStopThread.get(), linger) == WAIT_FAILED) return;
            lingered = true;
            continue;
        }
        // Say so before looking once more; a producer looks at the flag
        // after its record is in (both with a full barrier), so one of the
        // two sees the other. Stop sets m_bStopping before it takes m_csWake.
        CsGuard guard(m_csWake);
        m_bSleeping = true;
        if (!Ready() && !m_bStopping) SleepConditionVariableCS(&m_cvWake, m_csWake.get(), INFINITE);
        m_bSleeping = false;
        lingered = false;
    }
}
