// One IPv4 TCP stream: an outgoing connection, a listener, or a connection
// accepted from a listener. Blocking-style Read and Write over a non-blocking
// socket; state changes reach the registered callbacks.
//
// No connection has a thread of its own: sockets are tied to the process's
// completion port. A listener keeps a few AcceptEx posted there; an
// established connection is watched by a one-byte peek while nobody reads
// (its end fires CLOSED on a worker), and Read and Write issue their own
// overlapped calls and wait for them on the caller's thread.
#pragma once

#include "common/CompletionPort.h"
#include "common/LazyEvent.h"
#include "common/Locks.h"
#include "common/OwnedSocket.h"
#include "common/RetireGate.h"
#include "common/Thread.h"
#include "common/compat.h"
#include "mvksapi.h"
#include "tcp/RelayDataCalls.h"
#include "tcp/SslLayer.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

class CTcpConnection {
public:
    explicit CTcpConnection(KSHANDLE hConnection);
    CTcpConnection(KSHANDLE hConnection, bool bTlsActive);
    virtual ~CTcpConnection();
    CTcpConnection(const CTcpConnection&) = delete;
    CTcpConnection& operator=(const CTcpConnection&) = delete;

    // Sends every byte; on a socket error *length holds the bytes sent.
    virtual bool Write(const void* buffer, DWORD* length);
    // A Win32 code: 0 (at least one byte, *length = count), ERROR_TIMEOUT,
    // ERROR_NOT_READY (peer closed), ERROR_CONNECTION_INVALID, ERROR_NOT_CONNECTED.
    virtual DWORD Read(void* buffer, DWORD* length, DWORD timeoutMs);

    // host is dotted IPv4 text; the outcome arrives as events. reserved is unused.
    bool Connect(WORD port, const wchar_t* host, DWORD reserved, DWORD attempts);
    // The host name a connector was dialled by (UTF-8), for TLS; see CSslLayer.
    void SetDialledName(const std::string& name) { m_tls.SetDialledName(name); }
    bool Listen(WORD port);
    // The reason for a null result is in the thread's last error.
    CTcpConnection* Accept(DWORD timeoutMs, KSHANDLE hNewConnection);

    bool RegisterConnectionEventsCallback(DWORD mask, KsConnectionCallback callback, DWORD userData);
    // Addresses and ports exactly as sockaddr_in holds them (network order).
    bool GetTcpConnectionInfo(DWORD* localAddress, WORD* localPort, DWORD* remoteAddress, WORD* remotePort);

    // On failure the thread's last error is the reason (ERROR_TIMEOUT: the
    // handshake's time limit), or 0 when there is none to give.
    bool SslEnable(const SslParameters* params);
    void SslDisable();
    bool SslGetPeerCertificateCN(WCHAR* buffer, DWORD cchBuffer, DWORD* cbNeeded);
    bool SslGetVersion(SslVersionInfo* info);

    // The last event fired, 0 before the first and after Close.
    DWORD GetState() const { return m_dwState; }
    KSHANDLE GetHandle() const { return m_hConnection; }

    // Owner's references. The registry holds the first; every call that
    // found the connection holds one more until it has left the object.
    void AddRef() { m_gate.AddRef(); }
    void ReleaseRef() { m_gate.ReleaseRef(); }
    // For the owner once the registry dropped the object: wakes every blocked
    // call, drops the registry's reference and waits until no call uses the
    // object any more. Deleting it is then safe.
    void Retire();
    // For the owner once Retire returned, instead of deleting it at once:
    // done(context) runs (and deletes the object) when nothing the port
    // runs uses it any more: here, or on the worker whose completion was the
    // last use. So a close never waits on a worker for a completion queued
    // behind it.
    void WhenUnused(void (*done)(void* context), void* context);
    // For the owner shutting down: wakes every blocked call (each returns
    // its stop code) and ends the worker threads. Deleting stays the owner's.
    void Stop() { RequestStop(); }
    // Whether the calling thread is one of this object's own (a callback):
    // such a thread must not delete it.
    bool IsOwnThread();
    bool IsListener() const { return m_bListener; }
    // For a relay: an overlapped receive or send whose end runs done on a
    // port worker (RelayDataCalls.h), one of each at a time. Only an
    // established connection without TLS carries them (the layer makes its
    // socket calls itself). A receive counts as a reader while it is out, so
    // the idle watch, posted again after it, reports the peer's end.
    bool CarriesRelayIo() const { return !m_bTlsActive && !m_bListener && m_lWatch != kWatchOff; }
    DWORD BeginRelayReceive(void* buffer, DWORD count, IRelayIoDone* done);
    DWORD BeginRelaySend(const void* buffer, DWORD count, IRelayIoDone* done);
    // Cancels both; each then completes with what it moved or with its failure.
    void CancelRelayIo();
    // Posts the idle watch of every connection whose last reader left since
    // the last call (the completion port's monitor runs it).
    static void PostQueuedWatches();

private:
    class HandshakeWaits;

    struct Registration {
        KsConnectionCallback callback;
        DWORD userData;
        DWORD mask;
    };
    // The connection's callbacks run one at a time, in the order their events
    // fired, on whichever worker takes the queue: a callback that blocks holds
    // its own connection and one worker.
    struct Pending {
        KsConnectionCallback callback;
        DWORD event;
        DWORD userData;
    };
    struct DeliveryRun final : PortItem {
        CTcpConnection* conn = nullptr;
        void OnComplete(DWORD error, DWORD bytes) override;
    };
    // The idle watch: a one-byte peek that completes with 1 on data, 0 on the peer's end.
    struct Watch final : PortItem {
        CTcpConnection* conn = nullptr;
        char byte = 0;
        DWORD immediateError = 0;  // the receive failed at once; posted by hand
        bool recheck = false;      // posted again to see whether its data is still there
        void OnComplete(DWORD error, DWORD bytes) override;
    };
    enum WatchState : LONG { kWatchOff, kWatchIdle, kWatchPosted, kWatchEnded };
    struct RelayIo final : PortItem {
        CTcpConnection* conn = nullptr;
        IRelayIoDone* done = nullptr;
        const char* buffer = nullptr;
        bool receive = false;
        bool out = false;  // under m_csWatch
        void OnComplete(DWORD error, DWORD bytes) override;
    };
    DWORD BeginRelayIo(RelayIo* io, const void* buffer, DWORD count, IRelayIoDone* done);
    void RelayIoDone(RelayIo* io, DWORD error, DWORD bytes);
    // A reader in progress leaves the watch alone; the last to leave posts it again.
    class ReaderScope;

    void StartWatching();
    void ArmWatch(bool recheck = false);
    // The last reader left: the watch is posted by the next PostQueuedWatches.
    void QueueWatch();
    void UnqueueWatch();
    void OnWatchDone(DWORD error, DWORD bytes);
    void WatchEnded(const wchar_t* line);
    // Port operations and deliveries still to run; the destructor waits for none.
    void BeginPortUse();
    void EndPortUse();
    void WaitPortUsers();
    // The caller's own overlapped calls: 0 (with *bytes), ERROR_TIMEOUT,
    // ERROR_OPERATION_ABORTED (stopped) or the Winsock error.
    DWORD OwnRecv(char* buffer, int count, DWORD flags, DWORD timeoutMs, DWORD* bytes);
    DWORD OwnSend(const char* buffer, int count, DWORD* bytes);
    DWORD FinishOwnIo(OVERLAPPED* ov, HANDLE event, DWORD timeoutMs, DWORD* bytes);
    // For TLS: 0 when the socket may have bytes (room), ERROR_TIMEOUT, ERROR_OPERATION_ABORTED.
    DWORD WaitReadable(DWORD timeoutMs);
    DWORD WaitWritable(DWORD timeoutMs);
    static void ApplySocketOptions(SOCKET socket);
    void Close();
    void FireEvent(DWORD event);
    // True when the queue was idle: the caller then has it run.
    bool Enqueue(const Pending& pending);
    void RunDeliveries();
    void DrainDeliveries();
    void RequestStop();
    bool Stopping() const { return m_lStopping != 0; }

    // A listener's accepts: each slot an AcceptEx posted on the port into a
    // socket of its own; what it accepted waits in m_accepted for the host.
    struct AcceptSlot final : PortItem {
        CTcpConnection* conn = nullptr;
        OwnedSocket socket;     // the socket the pending AcceptEx accepts into
        bool retry = false;     // a timed post after a socket could not be had
        volatile LONG state = 0;  // an AcceptState, under m_csWatch when it becomes posted
        char addresses[2 * (sizeof(sockaddr_in) + 16)];
        void OnComplete(DWORD error, DWORD bytes) override;
    };
    enum AcceptState : LONG { kAcceptIdle, kAcceptPosted, kAcceptPausing, kAcceptParked };
    struct AcceptedSocket {
        OwnedSocket socket;
        sockaddr_in peer;
    };
    static const int kAcceptSlots = 4;
    // A listen socket tied to the port, bound and listening (m_socket).
    bool MakeListenSocket(WORD port);
    // Posts the slot's next AcceptEx (or its pause): false when the listener stops.
    bool PostAccept(AcceptSlot& slot);
    void OnAcceptDone(AcceptSlot& slot, DWORD error);
    // Connecting runs on the port: each attempt a ConnectEx, the pause
    // between attempts a timed post of the same item.
    struct ConnectStep final : PortItem {
        CTcpConnection* conn = nullptr;
        void OnComplete(DWORD error, DWORD bytes) override;
    };
    enum ConnectPhase : LONG { kConnectIdle, kConnectStarting, kConnectPending, kConnectPausing, kConnectDone };
    void OnConnectStep();
    void StartAttempt();
    void AttemptFailed(int err);
    void ConnectingEnds(const wchar_t* line);
    void GiveUpConnecting();
    // A bound non-blocking socket tied to the port, in m_socket (m_csWatch held).
    bool MakeConnectSocket();
    // 0 or the Winsock error of a ConnectEx started on m_socket.
    int StartConnect();

    CSslLayer m_tls;
    OwnedSocket m_socket;
    sockaddr_in m_peerAddr = {};
    DWORD m_connectAttempts = 0;
    // Made by the first wait: a connection that never blocks spends no
    // kernel object on it.
    LazyEvent m_stop{true, false};
    KSHANDLE m_hConnection;
    // Only this object takes these, so critical sections (recursive, and no
    // kernel transition when uncontended) serve as the read, write and
    // callback locks.
    CriticalSection m_readLock;
    CriticalSection m_writeLock;
    bool m_bTlsActive = false;
    volatile bool m_bConnector = false;
    bool m_bListener = false;  // set before the listener is registered
    CriticalSection m_callbackLock;
    DeliveryRun m_deliveryRun;
    CriticalSection m_csDeliveries;
    std::deque<Pending> m_deliveries;  // under m_csDeliveries
    bool m_bDelivering = false;        // a worker runs the queue
    std::map<uintptr_t, Registration> m_callbacks;  // by the callback's address
    volatile DWORD m_dwState = 0;
    AcceptSlot m_acceptSlots[kAcceptSlots];
    SRWLOCK m_acceptLock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_acceptReady = CONDITION_VARIABLE_INIT;
    std::deque<AcceptedSocket> m_accepted;  // under m_acceptLock
    // Slots that wait for room in m_accepted (the host takes nothing).
    std::vector<AcceptSlot*> m_parkedSlots;  // under m_acceptLock
    ConnectStep m_connectStep;
    volatile LONG m_lConnectPhase = kConnectIdle;
    DWORD m_connectAttempt = 0;
    Watch m_watch;
    RelayIo m_relayReceive;
    RelayIo m_relaySend;
    volatile LONG m_lWatch = kWatchOff;
    std::atomic<LONG> m_lReaders{0};
    // On the list of watches to post (under its lock).
    bool m_bWatchQueued = false;
    CTcpConnection* m_pWatchPrev = nullptr;
    CTcpConnection* m_pWatchNext = nullptr;
    // Orders posting the watch against the stop's cancel of it.
    CriticalSection m_csWatch;
    // The thread in one of this connection's callbacks on a worker, or 0.
    volatile DWORD m_dwCallbackThread = 0;

    // Set together with m_stop, so the per-pass checks cost no wait.
    volatile LONG m_lStopping = 0;
    SRWLOCK m_portUsersLock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_portUsersDone = CONDITION_VARIABLE_INIT;
    LONG m_portUsers = 0;  // under m_portUsersLock
    RetireGate m_gate;
    void (*m_onUnused)(void*) = nullptr;  // WhenUnused's, under m_portUsersLock
    void* m_onUnusedContext = nullptr;
};

class CTcpConnection::ReaderScope {
public:
    explicit ReaderScope(CTcpConnection& conn) : m_conn(conn) { m_conn.m_lReaders.fetch_add(1); }
    ~ReaderScope() {
        if (m_conn.m_lReaders.fetch_sub(1) == 1) m_conn.QueueWatch();
    }
    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;

private:
    CTcpConnection& m_conn;
};
