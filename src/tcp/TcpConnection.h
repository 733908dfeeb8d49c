// One IPv4 TCP stream: an outgoing connection, a listener, or a connection
// accepted from a listener. Blocking-style Read and Write over a non-blocking
// socket; state changes reach the registered callbacks.
#pragma once

#include "common/LazyEvent.h"
#include "common/Locks.h"
#include "common/OwnedSocket.h"
#include "common/OwnedWsaEvent.h"
#include "common/Thread.h"
#include "common/ThreadSet.h"
#include "common/compat.h"
#include "mvksapi.h"
#include "tcp/SslLayer.h"

#include <cstdint>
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
    void AddRef() { InterlockedIncrement(&m_lRefs); }
    void ReleaseRef();
    // For the owner once the registry dropped the object: wakes every blocked
    // call, drops the registry's reference and waits until no call uses the
    // object any more. Deleting it is then safe.
    void Retire();
    // For the owner shutting down: wakes every blocked call (each returns
    // its stop code) and ends the worker threads. Deleting stays the owner's.
    void Stop() { RequestStop(); }
    // Whether the calling thread is one of this object's own (a callback):
    // such a thread must not delete it.
    bool IsOwnThread();
    bool IsListener() const { return m_bListener; }

private:
    class HandshakeWaits;

    struct Registration {
        KsConnectionCallback callback;
        DWORD userData;
        DWORD mask;
    };
    struct Delivery {
        KsConnectionCallback callback;
        KSHANDLE hConnection;
        DWORD state;
        DWORD userData;
    };

    // A socket made non-blocking at once, its network events selected from
    // the start by the mask its first use needs (one select fewer).
    bool Create(long events);
    bool InitSocket(SOCKET socket, long events = FD_READ | FD_WRITE | FD_CLOSE);
    static void ApplySocketOptions(SOCKET socket);
    void Close();
    void FireEvent(DWORD event);
    void RequestStop();
    bool Stopping() const { return m_lStopping != 0; }

    static unsigned __stdcall ConnectThreadProc(void* self);
    static unsigned __stdcall ListenThreadProc(void* self);
    static unsigned __stdcall ReadEventThreadProc(void* self);
    static unsigned __stdcall DeliverStateThread(void* record);
    void ConnectThread();
    void ListenThread();
    void ReadEventThread();
    // One connect attempt; false when the thread must end.
    bool ConnectAttempt(DWORD attempt);
    bool AttemptFailed(DWORD attempt, int err);
    bool GiveUpConnecting();
    // The pause between attempts; true when a stop ended it.
    bool PauseUnlessStopped(DWORD ms);
    // 0 or the Winsock error of a connect started on m_socket.
    int StartConnect();
    bool RenewSocketForRetry();

    CSslLayer m_tls;
    OwnedSocket m_socket;
    sockaddr_in m_peerAddr = {};
    DWORD m_connectAttempts = 0;
    OwnedWsaEvent m_hNetEvent;
    // Made by the first wait: a connection that never blocks spends no
    // kernel object on them.
    LazyEvent m_readReady{false, true};
    LazyEvent m_writeReady{false, true};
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
    std::map<uintptr_t, Registration> m_callbacks;  // by the callback's address
    volatile DWORD m_dwState = 0;
    OwnedHandle m_hConnected;  // a listener's: a connection is waiting
    OwnedThread m_hListenThread;
    OwnedThread m_hConnectThread;
    OwnedThread m_hReadEventThread;

    // Set together with m_stop, so the per-pass checks cost no wait.
    volatile LONG m_lStopping = 0;
    // Guards m_hNetEvent between Close and the wake-up of a stop.
    CriticalSection m_csNetEvent;
    // Late-delivery threads, joined before the object goes.
    ThreadSet m_deliveryThreads;
    volatile LONG m_lRefs = 1;
    OwnedHandle m_hUnreferenced;
};
