// A full-duplex message channel over one connection: outgoing messages are
// counted against a send budget, copied once into the outgoing frames and
// written by a writer thread; incoming frames are read by a reader thread
// into the incoming queue and announced by a dispatcher thread.
#pragma once

#include "common/Locks.h"
#include "common/OwnedMalloc.h"
#include "common/RetireGate.h"
#include "common/Thread.h"
#include "pipe/ChannelEnds.h"
#include "pipe/IncomingQueue.h"
#include "pipe/OutgoingFrames.h"
#include "pipe/PipeConnection.h"
#include "pipe/PipeFraming.h"
#include "pipe/SendBudget.h"

#include <atomic>

class CChannel : private IReadIssued {
public:
    // Owns connection once constructed (the channel closes it). Throws
    // CValtException* (module "Channel"), 87 for a null connection; the
    // caller then still owns connection.
    explicit CChannel(CConnection* connection);
    virtual ~CChannel();
    CChannel(const CChannel&) = delete;
    CChannel& operator=(const CChannel&) = delete;

    virtual void OnData(DWORD size) = 0;
    // The dispatcher pauses: the batch it delivered from ran out, a message
    // was not taken, or it waits or ends. What OnData put off until the end
    // of a run of messages is due now.
    virtual void OnDeliveryPaused() {}
    virtual BOOL OnBroken();

    // Queues one message; throws CValtException* 1236 once the channel is broken.
    // Never waits: a sender that must not run ahead of the pipe asks
    // WaitForSendRoom first.
    void Send(const void* data, DWORD size);
    // The same for a message of head's bytes then body's, copied once.
    void Send(const void* head, DWORD headSize, const void* body, DWORD bodySize);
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
    // Removes the front message as it lies where it was read (see CHeldMessage).
    BOOL TakeHeld(CHeldMessage* out);
    void Abort();
    // Asks both threads to end; TRUE once both have.
    BOOL ShutdownDone();

    bool IsBroken() const { return m_ends.error.load(); }
    // Whether connection is (or was) the one this channel was built on.
    bool UsesConnection(const CConnection* connection) const { return connection == m_pOriginalConnection; }
    // Bytes one read of the pipe may bring in.
    DWORD ReadBufferSize() const { return m_in.SegmentSize(); }
    // Times the dispatcher found a message on its poll rather than being
    // woken for it: each such message waited up to a poll for nothing.
    LONG PollFinds() const { return m_in.PollFinds(); }

protected:
    // Starts the dispatcher, then the reader; throws CValtException* and leaves nothing running.
    void StartThreads();
    // Wakes every waiting sender and waits until none uses the channel.
    void WaitForUsers();
    // Stops and joins both threads, drops what was received, closes the connection.
    void StopThreads();

private:
    void SetError();
    void SetStop();
    // Writer: bytes left the outgoing queue.
    void TookOutgoing(DWORD bytes);

    static unsigned __stdcall WriteThreadProc(void* self);
    static unsigned __stdcall ReadThreadProc(void* self);
    static unsigned __stdcall DispatchThreadProc(void* self);
    void WriteLoop();
    // Writes a batch in writes of whole frames, each at most the batch limit
    // (or one larger frame alone), counting each write's frames as taken.
    void WriteBatch(const COutgoingFrames::Batch& batch);
    void ReadLoop();
    void DispatchLoop();
    // Reader side: one read may bring in many frames; each is queued where
    // it was read.
    void ReadFrame();
    // Queues frames in their order, waiting for room wherever the queue fills.
    void QueueFrames(const CReceiveQueue::Frame* batch, DWORD count);
    // The reader's next read is under way.
    void OnReadIssued() override;

    CConnection* m_pConnection;
    const CConnection* const m_pOriginalConnection;  // identity only, never dereferenced
    ChannelEnds m_ends;
    OwnedHandle m_hStop;   // set with m_ends.stop
    OwnedHandle m_hError;  // set with m_ends.error
    CIncomingQueue m_in;
    CSendBudget m_out;
    COutgoingFrames m_frames;
    // Private locks: critical sections, not kernel mutexes.
    CriticalSection m_csConn;  // guards m_pConnection, keeps frames whole
    OwnedThread m_hWriteThread;
    OwnedThread m_hReadThread;
    OwnedThread m_hDispatchThread;
    std::atomic<bool> m_bReaderDone{true};
    std::atomic<bool> m_bDispatcherDone{true};
    // Callers inside a wait of this channel: the owner's reference and theirs.
    RetireGate m_users;
};
