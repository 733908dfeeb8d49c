// A full-duplex message channel over one connection: outgoing messages are
// queued and written as frames by the inherited worker; incoming frames are
// read by a reader thread into a queue and announced by a dispatcher thread.
#pragma once

#include "common/Locks.h"
#include "common/OwnedMalloc.h"
#include "common/Thread.h"
#include "pipe/PipeConnection.h"
#include "pipe/TransferBuffer.h"

class CBuffersList;

class CChannel : public CTransferBuffer {
public:
    // Owns connection once constructed (the channel closes it). Throws
    // CValtException* (module "Channel"), 87 for a null connection; the
    // caller then still owns connection.
    explicit CChannel(CConnection* connection);
    ~CChannel() override;

    // Writes one outgoing frame (worker thread).
    BOOL OnBuffer(const void* data, DWORD size, BOOL isLast) override;
    virtual void OnData(DWORD size) = 0;
    virtual BOOL OnBroken();

    // Queues one message; throws CValtException* 1236 once the channel is broken.
    void Send(const void* data, DWORD size);
    // Up to *size bytes of the front incoming message; the rest stays for the next call.
    BOOL Read(void* buffer, DWORD* size);
    // Removes the front message into a new block from malloc (the caller frees it).
    BOOL ReadAlloc(void** out, DWORD* size);
    // Removes the front message into *buffer, which holds *size bytes; a
    // message that does not fit stays queued and *size tells its length.
    BOOL ReadTo(void** buffer, DWORD* size);
    void Abort();
    // Asks both threads to end; TRUE once both have.
    BOOL ShutdownDone();

    bool IsBroken() const { return Flag(m_bError); }
    // Whether connection is (or was) the one this channel was built on.
    bool UsesConnection(const CConnection* connection) const { return connection == m_pOriginalConnection; }
    DWORD ReadBufferSize() const { return m_cbReadBuffer; }

protected:
    // Starts the dispatcher, then the reader; throws CValtException* and leaves nothing running.
    void StartThreads();
    // Stops and joins both threads, drops what was received, closes the connection.
    void StopThreads();

private:
    static bool Flag(const volatile LONG& f) { return InterlockedCompareExchange(const_cast<volatile LONG*>(&f), 0, 0) != 0; }
    void SetError();
    void SetStop();
    // Caller holds m_csInQueue, after taking from the queue.
    void MarkInQueueState();
    bool InQueueEmpty();

    static unsigned __stdcall ReadThreadProc(void* self);
    static unsigned __stdcall DispatchThreadProc(void* self);
    void ReadLoop();
    void DispatchLoop();
    // Reader side: frames are parsed out of a staging buffer so one ReadFile
    // can bring in many small frames.
    void FillStage(DWORD atLeast);
    void ReadFrame();
    bool GrowReadBuffer(DWORD size);
    // Writer side (under m_csConn).
    bool AppendFrame(const void* data, DWORD size);
    void FlushPending();

    CConnection* m_pConnection;
    const CConnection* const m_pOriginalConnection;  // identity only, never dereferenced
    CBuffersList* m_pInQueue = nullptr;
    // Set exactly while m_pInQueue is not empty; m_bInDataSet mirrors it under m_csInQueue.
    OwnedHandle m_hInDataReady;
    bool m_bInDataSet = false;
    DWORD m_nTakes = 0;  // under m_csInQueue: counts every take from the queue
    // Private locks: critical sections, not kernel mutexes.
    CriticalSection m_csInQueue;
    OwnedHandle m_hStop;
    volatile LONG m_bStop = 0;
    OwnedHandle m_hError;
    volatile LONG m_bError = 0;
    CriticalSection m_csConn;  // guards m_pConnection, keeps frames whole
    volatile LONG m_bThreadsIdle = 1;
    volatile LONG m_bAborted = 0;
    OwnedThread m_hReadThread;
    OwnedThread m_hDispatchThread;
    volatile LONG m_bReaderDone = 1;
    volatile LONG m_bDispatcherDone = 1;
    OwnedMalloc m_pReadBuffer;
    DWORD m_cbReadBuffer = 0;
    OwnedMalloc m_pStage;
    DWORD m_dwStageStart = 0;
    DWORD m_dwStageEnd = 0;
    OwnedMalloc m_pFrame;  // outgoing frames gathered for one write
    DWORD m_cbFrame = 0;
    DWORD m_cbPending = 0;
};
