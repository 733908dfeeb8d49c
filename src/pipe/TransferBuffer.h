// A record queue drained by its own worker thread into OnBuffer.
// A derived class whose OnBuffer uses its own members calls Stop() in its
// own destructor, so the worker never runs into a half-destroyed object.
#pragma once

#include "common/Locks.h"
#include "common/Thread.h"

class CBuffersList;

class CTransferBuffer {
public:
    // Throws valtlib::CValtException* (module "TransferBuffer") on failure.
    CTransferBuffer();
    // withWorker false: no queue and no worker; Put refuses every record (for
    // an owner that writes on its callers' threads).
    explicit CTransferBuffer(bool withWorker);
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
    // After the worker empties the queue it waits this long for more records
    // before it sleeps; records put meanwhile cost no wake-up signal. 0 (the
    // default) sleeps at once, for queues where latency matters more.
    void SetIdleLinger(DWORD ms) { InterlockedExchange(&m_dwLingerMs, static_cast<LONG>(ms)); }

private:
    static unsigned __stdcall WorkerThread(void* self);
    void WorkerLoop();
    // Takes the front record; false when none could be taken.
    // clearWake: an empty queue lets producers signal the worker again.
    bool TakeRecord(const BYTE** data, DWORD* size, BOOL* isLast, bool clearWake);

    // Queue state is seen only here, so a critical section guards it
    // instead of a Win32 mutex (no kernel call when uncontended).
    CriticalSection m_cs;
    CBuffersList* m_pQueue = nullptr;
    // Auto-reset; set only when the queue turns non-empty while the worker
    // may be waiting (m_bWakePending clear), so a burst costs one signal.
    OwnedHandle m_hDataReady;
    bool m_bWakePending = false;      // under m_cs
    volatile LONG m_bClosing = 0;     // Put refuses records
    volatile LONG m_bDiscarding = 0;  // the worker hands nothing more on
    volatile LONG m_bStopping = 0;    // the worker ends once the queue is empty
    OwnedHandle m_hStopThread;        // manual-reset; wakes the worker to end
    OwnedThread m_hThread;
    volatile LONG m_dwLingerMs = 0;
};
