// A record queue drained by its own worker thread into OnBuffer.
// A derived class whose OnBuffer uses its own members calls Stop() in its
// own destructor, so the worker never runs into a half-destroyed object.
#pragma once

#include "common/Locks.h"
#include "common/Thread.h"
#include "pipe/RecordRing.h"

#include <atomic>
#include <vector>

class CBuffersList;

class CTransferBuffer {
public:
    // Room in the lock-free part of the queue; records that do not fit wait
    // in the record list instead.
    static const DWORD kDefaultRingBytes = 64 * 1024;

    // ringBytes kNoWorker: no queue and no worker; Put refuses every record
    // (for an owner that writes on its callers' threads).
    static const DWORD kNoWorker = 0;

    // Throws valtlib::CValtException* (module "TransferBuffer") on failure.
    explicit CTransferBuffer(DWORD ringBytes = kDefaultRingBytes);
    virtual ~CTransferBuffer();
    CTransferBuffer(const CTransferBuffer&) = delete;
    CTransferBuffer& operator=(const CTransferBuffer&) = delete;

    // Runs on the worker thread; data stays valid only during the call.
    virtual BOOL OnBuffer(const void* data, DWORD size, BOOL isLast);
    // Queues a copy; 0 once Stop(TRUE) has begun.
    virtual BOOL Put(const void* data, DWORD size, DWORD flags);

    // discard: drop what is queued and refuse more; otherwise drain first.
    // Either way the worker ends before Stop returns.
    void Stop(BOOL discard);

protected:
    // Queues a copy as Put does, but leaves a sleeping worker asleep: a
    // producer that puts a run of records wakes it once, with ReleaseWake,
    // when the run ends (before it waits for anything or leaves).
    BOOL PutHeld(const void* data, DWORD size);
    void ReleaseWake() { WakeWorker(); }

    // After the worker empties the queue it waits this long for more records
    // before it sleeps; records put meanwhile cost no wake-up signal. 0 (the
    // default) sleeps at once, for queues where latency matters more.
    void SetIdleLinger(DWORD ms) { m_dwLingerMs = ms; }

private:
    static unsigned __stdcall WorkerThread(void* self);
    void WorkerLoop();
    BOOL PutRecord(const void* data, DWORD size, bool wake);
    // Records that missed the ring, under m_cs.
    BOOL PutInList(const void* data, DWORD size, bool wake);
    void WakeWorker();
    // Hands on what is ready; false when nothing was.
    bool HandOnReady();
    // The ring's records up to end, waiting for those still being written.
    void HandOnRingUpTo(DWORD end);
    void HandOnFront(const BYTE* data, DWORD size, bool batchFollows);
    bool ListEmpty();
    // Takes a batch of list records under m_cs and hands it on after the
    // ring records reserved before; false when the list was empty (the ring
    // is then the way in again).
    bool HandOnListBatch();
    bool FitsBatch(DWORD size) const;
    bool Ready();

    // Any thread reads these on every Put; they change only at the edges
    // (overflow into the list and back, Stop), so they share a line that is
    // almost never written.
    std::atomic<bool> m_bClosing{false};     // Put refuses records
    std::atomic<bool> m_bInList{false};      // records go to the list (the ring was full) until it is empty
    std::atomic<bool> m_bDiscarding{false};  // the worker hands nothing more on
    std::atomic<bool> m_bStopping{false};    // the worker ends once the queue is empty
    std::atomic<DWORD> m_dwLingerMs{0};
    char m_padFlags[64];

    // Written by the worker when it goes to sleep and by the producer that
    // wakes it. The worker sleeps on m_cvWake under m_csWake: a condition
    // variable wakes it without a kernel object (an event signal and a wait
    // on it are a kernel round trip each).
    std::atomic<bool> m_bSleeping{false};
    CriticalSection m_csWake;
    CONDITION_VARIABLE m_cvWake = CONDITION_VARIABLE_INIT;
    char m_padSleeping[64];

    // Producers copy their records here without a lock.
    CRecordRing m_ring;

    // The record list (records larger than the ring takes, or while the ring
    // is full) and what is set or read with it.
    CriticalSection m_cs;
    CBuffersList* m_pQueue = nullptr;
    char m_padList[64];

    // The worker's own.
    std::vector<BYTE> m_batch;  // list records taken in one go: size word, bytes
    OwnedHandle m_hStopThread;  // manual-reset; ends the worker's linger
    OwnedThread m_hThread;
};
