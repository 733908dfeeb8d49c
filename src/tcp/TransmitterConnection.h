// CTransmitterConnection: joins two open connections of the library end to
// end and copies bytes between them until it is destroyed. It moves data
// only through the data calls its owner hands in (the exports' read, write
// and close), so it works for any kind of handle.
//
// Between handles the completion port carries each direction holds no
// thread: on a plain TCP connection an overlapped read into its buffer
// completes on a port worker, on a tunnel the manager posts when data came
// and a read without a wait takes it; the write of what came follows
// (overlapped on TCP, on the worker for a tunnel), and only its end issues
// the next read, so a direction never has more than its one buffer in
// flight. Handles the data calls carry neither way get one thread per
// direction (their reads and writes as below).
//
// The directions differ on purpose: upper to lower reads at most 1024 bytes
// (a thread: with no wait, sleeping 50 ms when nothing came); lower to upper
// reads up to 100000 bytes (a thread: waiting at most 100 ms). Nothing pumps
// before Start().
//
// While pumping, a pass of either loop makes no wait of its own: whether the
// relay started or is stopping is read from flags that mirror the two events.
//
// A byte stream must not go on past bytes it lost: a write that cannot
// complete (the far side took nothing within the write limit) ends the relay
// and closes both sides, so each far end gets an exact prefix and a close.
#pragma once

#include "common/Locks.h"
#include "common/CompletionPort.h"
#include "common/OwnedHandle.h"
#include "common/OwnedMalloc.h"
#include "common/RetireGate.h"
#include "common/Thread.h"
#include "common/compat.h"
#include "mvksapi.h"
#include "tcp/RelayDataCalls.h"
#include "tcp/RelayEndListener.h"

#include <atomic>
#include <memory>

class CTransmitterConnection {
public:
    static const DWORD kUpperChunk = 1024;
    static const DWORD kLowerChunk = 100000;
    static const DWORD kLowerReadWaitMs = 100;
    static const DWORD kUpperIdleMs = 50;
    static const DWORD kNothingReadMs = 10;
    // Chunks a tunnel direction moves on one worker pass before it waits on
    // the port again (posted at once while data is queued): others get a turn.
    static const unsigned kInlineChunks = 256;

    // Both directions start idle. Throws valtlib::CValtException* (module
    // "TransmitterConnection", line 31 or 44) when a thread cannot start;
    // the two connections are then left open. ended (if any) hears of a
    // relay that ended itself.
    CTransmitterConnection(KSHANDLE upper, KSHANDLE lower, IRelayDataCalls* calls,
                           IRelayEndListener* ended = nullptr);
    // The same for callers that take codes: 0, or the error of the thread
    // or event that could not be made (8 when memory ran out).
    static DWORD Create(KSHANDLE upper, KSHANDLE lower, IRelayDataCalls* calls,
                        std::shared_ptr<CTransmitterConnection>* out, IRelayEndListener* ended = nullptr);
    // Stops both directions, then closes both connections (unless a failed
    // write closed them already).
    ~CTransmitterConnection();
    CTransmitterConnection(const CTransmitterConnection&) = delete;
    CTransmitterConnection& operator=(const CTransmitterConnection&) = delete;

    // Sets m_hStart: the owner calls it once the relay is registered.
    void Start();
    // Stops both directions and waits for their threads, or for what they
    // have out on the port; never on one of their threads.
    void StopThreadsAndWait();
    // Waits until the far side of handle (upper or lower) has nothing more to
    // give: its reads fail for a reason other than a time-out, after every
    // chunk read before was written on. False when timeoutMs passed first, or
    // the relay stopped, or handle is neither node.
    bool WaitSourceEnded(KSHANDLE handle, DWORD timeoutMs);

    KSHANDLE Upper() const { return m_hUpper; }
    KSHANDLE Lower() const { return m_hLower; }
    // Whether the directions run on the completion port (no thread of their own).
    bool OnPort() const { return m_bOnPort; }

private:
    // One direction on the port. Each read or write it has out holds a
    // reference of m_ioGate, so the relay outlives its completions.
    struct PortDirection final : IRelayIoDone {
        CTransmitterConnection* relay = nullptr;
        const wchar_t* thread = nullptr;  // the thread it stands in for, in log lines
        KSHANDLE from = 0;
        KSHANDLE to = 0;
        BYTE* buffer = nullptr;
        DWORD chunk = 0;
        std::atomic<bool>* ended = nullptr;
        const OwnedHandle* endedEvent = nullptr;
        // from takes overlapped reads (TCP), else it says when it has data
        // (a tunnel) and a read without a wait follows; to takes overlapped
        // writes, else writes that wait run on the worker.
        bool overlappedRead = false;
        bool overlappedWrite = false;
        DWORD count = 0;  // read into the buffer
        DWORD done = 0;   // of those, written
        enum Step { kIdle, kReading, kWaitingReadable, kWriting } step = kIdle;
        void OnRelayIoDone(DWORD code, DWORD bytes) override;
    };
    // The closes after a failed write, run once the write's completion has
    // returned (a close may wait for what the connection's port still runs).
    struct FailedWriteEnd final : PortItem {
        CTransmitterConnection* relay = nullptr;
        void OnComplete(DWORD error, DWORD bytes) override;
    };

    static unsigned __stdcall ListenerThreadProc(void* self);
    static unsigned __stdcall ConnectorThreadProc(void* self);
    void ReadFomListenerThread();
    void ReadFomConnectorThread();
    // False once the loop must end; waits only while not started.
    bool WaitForTurn();
    // A sleep that a stop cuts short.
    void Pause(DWORD ms);
    void MarkSourceEnded(std::atomic<bool>* flag, const OwnedHandle& event);
    // A write to target failed with code (or took nothing), unwritten bytes
    // of the chunk still to go; the calling direction ends. Unless target is
    // gone already, the relay stops and closes both sides, logging why.
    // closeNow false: the closes are posted to the port.
    void EndAfterFailedWrite(const wchar_t* thread, KSHANDLE target, DWORD code, DWORD unwritten,
                             bool closeNow = true);
    void CloseSidesAfterFailure();
    void Signal(std::atomic<bool>* flag, const OwnedHandle& event);
    static bool Flag(const std::atomic<bool>& f) { return f.load(); }

    // The port's directions: each step under m_csIo, so a stop's cancel
    // finds every call that will ever be out.
    void IssueRead(PortDirection* d);
    void IssueWrite(PortDirection* d);
    void OnReadable(PortDirection* d);
    // A chunk came: false when the direction ends instead.
    bool ReadChunkDone(PortDirection* d, DWORD bytes);
    void OnPortRead(PortDirection* d, DWORD code, DWORD bytes);
    // What comes after a write: an overlapped one issues it itself and says
    // kDirectionOver; a write that waited leaves the rest to its caller.
    enum WriteOutcome { kWriteMore, kChunkWritten, kDirectionOver };
    WriteOutcome OnPortWrite(PortDirection* d, DWORD code, DWORD bytes);
    // True once the whole chunk is written.
    bool WriteOnThisWorker(PortDirection* d);
    void LogPortEnds();

    OwnedHandle m_hStop;   // manual-reset
    OwnedHandle m_hStart;  // manual-reset
    const KSHANDLE m_hUpper;
    const KSHANDLE m_hLower;
    OwnedThread m_hListenerThread;   // upper to lower
    OwnedThread m_hConnectorThread;  // lower to upper
    IRelayDataCalls* const m_pCalls;
    IRelayEndListener* const m_pEnded;
    // Mirror the events, so a pumping pass reads memory instead of waiting.
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bStopping{false};
    // Manual-reset: a node's far side has nothing more to give.
    OwnedHandle m_hUpperEnded;
    OwnedHandle m_hLowerEnded;
    std::atomic<bool> m_bUpperEnded{false};
    std::atomic<bool> m_bLowerEnded{false};
    // Set by the failed write that closed both sides.
    std::atomic<bool> m_bSidesClosed{false};

    bool m_bOnPort = false;
    CriticalSection m_csIo;
    RetireGate m_ioGate;
    PortDirection m_down;  // upper to lower
    PortDirection m_up;    // lower to upper
    BYTE m_downBuffer[kUpperChunk];
    OwnedMalloc m_upBuffer;
    FailedWriteEnd m_failedWriteEnd;
    std::atomic<bool> m_bPortEndsLogged{false};
};
