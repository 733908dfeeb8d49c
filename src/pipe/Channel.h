// A full-duplex message channel over one connection: outgoing messages are
// queued and written as frames by the inherited worker; incoming frames are
// read by a reader thread into a queue and announced by a dispatcher thread.
#pragma once

#include "common/Locks.h"
#include "common/OwnedMalloc.h"
#include "common/Thread.h"
#include "pipe/PipeConnection.h"
#include "pipe/PipeFraming.h"
#include "pipe/ReceiveQueue.h"
#include "pipe/TransferBuffer.h"

class CChannel : public CTransferBuffer, private IReadIssued {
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
    // Never waits: a sender that must not run ahead of the pipe asks
    // WaitForSendRoom first.
    void Send(const void* data, DWORD size);
    // Bytes queued for writing beyond which a sender should wait.
    static const DWORD kSendQueueLimit = 4u * 1024 * 1024;
    // Bytes received and not yet taken beyond which the reader stops reading
    // the pipe (the service then waits, not this process's memory).
    static const DWORD kReceiveQueueLimit = 1u * 1024 * 1024;
    bool HasSendRoom();
    // 0 once fewer than kSendQueueLimit bytes wait to be written; 1460 when
    // timeoutMs passed first; 1236 when the channel broke or is stopping;
    // 1223 when alsoWake (optional) was set first.
    DWORD WaitForSendRoom(DWORD timeoutMs, HANDLE alsoWake = nullptr);
    // 0 once every queued message has been written to the connection; 1460
    // or 1236 as WaitForSendRoom.
    DWORD WaitForSendDrained(DWORD timeoutMs);
    // Bytes queued and not yet written to the connection.
    DWORD OutgoingBytes();
    // A caller that waits on this channel outside its owner's lock holds it
    // in use; destruction waits until nobody does.
    void AddUser();
    void ReleaseUser();
    // Up to *size bytes of the front incoming message; the rest stays for the next call.
    BOOL Read(void* buffer, DWORD* size);
    // Removes the front message into a new block from malloc (the caller frees it).
    BOOL ReadAlloc(void** out, DWORD* size);
    // Removes the front message (what a partial Read left of it) into
    // *buffer, which holds *size bytes; a message that does not fit stays
    // queued and *size tells what it needs.
    BOOL ReadTo(void** buffer, DWORD* size);
    void Abort();
    // Asks both threads to end; TRUE once both have.
    BOOL ShutdownDone();

    bool IsBroken() const { return Flag(m_bError); }
    // Whether connection is (or was) the one this channel was built on.
    bool UsesConnection(const CConnection* connection) const { return connection == m_pOriginalConnection; }
    // Bytes one read of the pipe may bring in.
    DWORD ReadBufferSize() const { return m_inQueue.SegmentSize(); }
    // Times the dispatcher found a message on its poll rather than being
    // woken for it: each such message waited up to a poll for nothing.
    LONG PollFinds() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_nPollFinds), 0, 0); }

protected:
    // Starts the dispatcher, then the reader; throws CValtException* and leaves nothing running.
    void StartThreads();
    // Wakes every waiting sender and waits until none uses the channel.
    void WaitForUsers();
    // Stops and joins both threads, drops what was received, closes the connection.
    void StopThreads();

private:
    static bool Flag(const volatile LONG& f) { return InterlockedCompareExchange(const_cast<volatile LONG*>(&f), 0, 0) != 0; }
    void SetError();
    void SetStop();
    // Caller holds m_csInQueue, after taking from the queue.
    void MarkInQueueState();
    // Caller holds m_csInQueue: bytes left the incoming queue.
    void TookIncoming(DWORD bytes);
    // Reader: waits while the incoming queue is over its limit.
    void WaitForReceiveRoom();
    void WakeReader();
    // Caller holds m_csInQueue: the dispatcher has something to look at.
    void WakeDispatcher();
    // Dispatcher: waits up to timeoutMs for a message, a break or a stop.
    void WaitForIncoming(DWORD timeoutMs);
    // Worker: bytes left the outgoing queue.
    void TookOutgoing(DWORD bytes);

    static unsigned __stdcall ReadThreadProc(void* self);
    static unsigned __stdcall DispatchThreadProc(void* self);
    void ReadLoop();
    void DispatchLoop();
    // Reader side: one read may bring in many frames; each is queued where
    // it was read.
    void ReadFrame();
    // The reader's next read is under way: the dispatcher wake it owes now
    // costs no time the service waits for.
    void OnReadIssued() override;
    // Writer side (under m_csConn).
    bool AppendFrame(const void* data, DWORD size);
    void FlushPending();

    CConnection* m_pConnection;
    const CConnection* const m_pOriginalConnection;  // identity only, never dereferenced
    // Under m_csInQueue, but for its reader side (the reader's own).
    CReceiveQueue m_inQueue;
    // Under m_csInQueue: true exactly while m_inQueue is not empty. The
    // dispatcher sleeps on m_cvInQueue (a condition variable costs no kernel
    // object, and a wake only when the dispatcher says it sleeps).
    bool m_bInDataSet = false;
    bool m_bDispatcherWaiting = false;
    // The reader's own: it queued a message since it last woke the dispatcher.
    bool m_bWakeOwed = false;
    CONDITION_VARIABLE m_cvInQueue = CONDITION_VARIABLE_INIT;
    volatile LONG m_nPollFinds = 0;
    volatile LONG m_nTakes = 0;  // counts every take from the queue (changed under m_csInQueue)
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
    OwnedMalloc m_pFrame;  // outgoing frames gathered for one write
    DWORD m_cbFrame = 0;
    DWORD m_cbPending = 0;

    // Outgoing bytes queued and not yet written to the connection, and the
    // event senders wait on; set exactly while below kSendQueueLimit.
    CriticalSection m_csOut;
    DWORD m_cbOutQueued = 0;
    OwnedHandle m_hSendRoom;
    bool m_bSendRoomSet = true;
    // Set exactly while nothing is queued or unwritten.
    OwnedHandle m_hSendDrained;
    bool m_bSendDrainedSet = true;
    // Sizes of the records gathered in m_pFrame and not yet written.
    DWORD m_cbBatchRecords = 0;
    // Incoming bytes queued (under m_csInQueue); the reader waits on
    // m_hReceiveRoom while m_bReaderWaiting.
    DWORD m_cbInQueued = 0;
    bool m_bReaderWaiting = false;
    OwnedHandle m_hReceiveRoom;
    // Callers inside WaitForSendRoom; m_hNoUsers is set while there are none.
    CriticalSection m_csUsers;
    LONG m_nUsers = 0;
    OwnedHandle m_hNoUsers;
};
