// CTransmitterConnection: joins two open connections of the library end to
// end and copies bytes between them, one thread per direction, until it is
// destroyed. It moves data only through the data calls its owner hands in
// (the exports' read, write and close), so it works for any kind of handle.
//
// The directions differ on purpose: upper to lower reads at most 1024 bytes
// with no wait and sleeps 50 ms when nothing came; lower to upper reads up to
// 100000 bytes waiting at most 100 ms. Nothing pumps before Start().
//
// While pumping, a pass of either loop makes no wait of its own: whether the
// relay started or is stopping is read from flags that mirror the two events.
//
// A byte stream must not go on past bytes it lost: a write that cannot
// complete (the far side took nothing within the write limit) ends the relay
// and closes both sides, so each far end gets an exact prefix and a close.
#pragma once

#include "common/OwnedHandle.h"
#include "common/Thread.h"
#include "common/compat.h"
#include "mvksapi.h"
#include "tcp/RelayDataCalls.h"
#include "tcp/RelayEndListener.h"

#include <memory>

class CTransmitterConnection {
public:
    static const DWORD kUpperChunk = 1024;
    static const DWORD kLowerChunk = 100000;
    static const DWORD kLowerReadWaitMs = 100;
    static const DWORD kUpperIdleMs = 50;
    static const DWORD kNothingReadMs = 10;

    // Both threads start idle. Throws valtlib::CValtException* (module
    // "TransmitterConnection", line 31 or 44) when a thread cannot start;
    // the two connections are then left open. ended (if any) hears of a
    // relay that ended itself.
    CTransmitterConnection(KSHANDLE upper, KSHANDLE lower, IRelayDataCalls* calls,
                           IRelayEndListener* ended = nullptr);
    // The same for callers that take codes: 0, or the error of the thread
    // or event that could not be made (8 when memory ran out).
    static DWORD Create(KSHANDLE upper, KSHANDLE lower, IRelayDataCalls* calls,
                        std::shared_ptr<CTransmitterConnection>* out, IRelayEndListener* ended = nullptr);
    // Stops both threads, then closes both connections (unless a failed
    // write closed them already).
    ~CTransmitterConnection();
    CTransmitterConnection(const CTransmitterConnection&) = delete;
    CTransmitterConnection& operator=(const CTransmitterConnection&) = delete;

    // Sets m_hStart: the owner calls it once the relay is registered.
    void Start();
    // Stops both threads and waits for them; never on one of them.
    void StopThreadsAndWait();
    // Waits until the far side of handle (upper or lower) has nothing more to
    // give: its reads fail for a reason other than a time-out, after every
    // chunk read before was written on. False when timeoutMs passed first, or
    // the relay stopped, or handle is neither node.
    bool WaitSourceEnded(KSHANDLE handle, DWORD timeoutMs);

    KSHANDLE Upper() const { return m_hUpper; }
    KSHANDLE Lower() const { return m_hLower; }

private:
    static unsigned __stdcall ListenerThreadProc(void* self);
    static unsigned __stdcall ConnectorThreadProc(void* self);
    void ReadFomListenerThread();
    void ReadFomConnectorThread();
    // False once the loop must end; waits only while not started.
    bool WaitForTurn();
    // A sleep that a stop cuts short.
    void Pause(DWORD ms);
    void MarkSourceEnded(volatile LONG* flag, const OwnedHandle& event);
    // A write to target failed with code (or took nothing), unwritten bytes
    // of the chunk still to go; the calling direction ends. Unless target is
    // gone already, the relay stops and closes both sides, logging why.
    void EndAfterFailedWrite(const wchar_t* thread, KSHANDLE target, DWORD code, DWORD unwritten);
    void Signal(volatile LONG* flag, const OwnedHandle& event);
    static bool Flag(const volatile LONG& f);

    OwnedHandle m_hStop;   // manual-reset
    OwnedHandle m_hStart;  // manual-reset
    const KSHANDLE m_hUpper;
    const KSHANDLE m_hLower;
    OwnedThread m_hListenerThread;   // upper to lower
    OwnedThread m_hConnectorThread;  // lower to upper
    IRelayDataCalls* const m_pCalls;
    IRelayEndListener* const m_pEnded;
    // Mirror the events, so a pumping pass reads memory instead of waiting.
    volatile LONG m_bStarted = 0;
    volatile LONG m_bStopping = 0;
    // Manual-reset: a node's far side has nothing more to give.
    OwnedHandle m_hUpperEnded;
    OwnedHandle m_hLowerEnded;
    volatile LONG m_bUpperEnded = 0;
    volatile LONG m_bLowerEnded = 0;
    // Set by the failed write that closed both sides.
    volatile LONG m_bSidesClosed = 0;
};
