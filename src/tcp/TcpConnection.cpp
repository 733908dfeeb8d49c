// CTcpConnection: construction, socket set-up, events and callbacks, close
// and destruction. Connecting is in TcpConnectionConnect.cpp, listening and
// accepting in TcpConnectionListen.cpp, data transfer in TcpConnectionIo.cpp,
// the idle watch in TcpConnectionWatch.cpp.
#include "tcp/TcpConnection.h"

#include "datadump/DataLog.h"
#include "logging/Logger.h"

#include <new>

CTcpConnection::CTcpConnection(KSHANDLE hConnection) : CTcpConnection(hConnection, false) {}

CTcpConnection::CTcpConnection(KSHANDLE hConnection, bool bTlsActive)
    : m_hConnection(hConnection), m_bTlsActive(bTlsActive) {
    m_watch.conn = this;
    m_connectStep.conn = this;
    m_deliveryRun.conn = this;
    m_relayReceive.conn = m_relaySend.conn = this;
    m_relayReceive.receive = true;
    for (AcceptSlot& slot : m_acceptSlots) slot.conn = this;
}

CTcpConnection::~CTcpConnection() {
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::~CTcpConnection: removing connection, conn=%x", m_hConnection);
    RequestStop();
    UnqueueWatch();
    WaitPortUsers();
    if (m_lWatch != kWatchOff && m_lWatch != kWatchEnded) {
        WatchEnded(L"CTcpConnection::ReadEventThread: exit thread, conn=%x");
    }
    if (m_bListener) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ListenThread: exit thread, conn=%x", m_hConnection);
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ListenThread: Exit, conn=%x", m_hConnection);
    }
    // No AcceptEx is pending: the slots' sockets and those the host never took close here.
    Close();
    m_accepted.clear();
    m_callbacks.clear();
    m_tls.Release();
}

void CTcpConnection::RequestStop() {
    // The events stay signalled, and every loop looks at the flag before it
    // waits: a second stop (the destructor's after Retire's) has nothing to wake.
    if (InterlockedExchange(&m_lStopping, 1) != 0) return;
    m_stop.Set();
    {
        // An accept waiting for a connection looks at the flag under this lock.
        SrwExclusiveGuard accepts(&m_acceptLock);
    }
    WakeAllConditionVariable(&m_acceptReady);
    CsGuard lock(m_csWatch);
    for (AcceptSlot& slot : m_acceptSlots) {
        if (slot.state == kAcceptPosted) {
            CancelIoEx(reinterpret_cast<HANDLE>(m_socket.get()), &slot.ov);
        } else if (slot.state == kAcceptPausing && completionport::CancelPostAfter(&slot)) {
            slot.state = kAcceptIdle;
            EndPortUse();
        }
    }
    if (m_lWatch == kWatchPosted) CancelIoEx(reinterpret_cast<HANDLE>(m_socket.get()), &m_watch.ov);
    if (m_lConnectPhase == kConnectPending) CancelIoEx(reinterpret_cast<HANDLE>(m_socket.get()), &m_connectStep.ov);
    if (m_relayReceive.out) CancelIoEx(reinterpret_cast<HANDLE>(m_socket.get()), &m_relayReceive.ov);
    if (m_relaySend.out) CancelIoEx(reinterpret_cast<HANDLE>(m_socket.get()), &m_relaySend.ov);
    // A pause taken back never runs: connecting ends here.
    if (m_lConnectPhase == kConnectPausing && completionport::CancelPostAfter(&m_connectStep)) {
        lock.Unlock();
        ConnectingEnds(L"CTcpConnection::ConnectThread: thread stopped, conn=%x");
    }
}

void CTcpConnection::Retire() {
    RequestStop();
    m_gate.Retire();
}

bool CTcpConnection::IsOwnThread() {
    return m_dwCallbackThread == GetCurrentThreadId();
}

// Small writes leave at once; the results are not needed.
void CTcpConnection::ApplySocketOptions(SOCKET s) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof(one));
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof(one));
}

void CTcpConnection::Close() {
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Close: conn=%x", m_hConnection);
    m_tls.Close();
    if (m_socket) {
        shutdown(m_socket.get(), SD_BOTH);
        m_socket.reset();
    }
    m_dwState = 0;
}

void CTcpConnection::FireEvent(DWORD event) {
    if (event == CONN_EVENT_CONNECTED) g_DataLog.OnNewConnection(m_hConnection);
    if (event == CONN_EVENT_CLOSED) g_DataLog.OnConnectionClosed(m_hConnection);
    bool start = false;
    {
        // The state and the queue's order change together; the registration
        // that takes the event is the one of this moment.
        CsGuard lock(m_callbackLock);
        m_dwState = event;
        for (const auto& entry : m_callbacks) {
            const Registration& r = entry.second;
            if ((r.mask & event) == 0) continue;
            start = Enqueue(Pending{r.callback, event, r.userData});
            break;
        }
    }
    if (start) RunDeliveries();
}

bool CTcpConnection::Enqueue(const Pending& pending) {
    CsGuard lock(m_csDeliveries);
    try {
        m_deliveries.push_back(pending);
    } catch (...) {
        return false;  // no room: lost, as a delivery thread that could not start was
    }
    const bool start = !m_bDelivering;
    m_bDelivering = true;
    return start;
}

void CTcpConnection::RunDeliveries() {
    BeginPortUse();
    // The queue was idle: a worker (this one, when it is one) runs it.
    if (completionport::OnWorker() && m_dwCallbackThread == 0) {
        DrainDeliveries();
        EndPortUse();
    } else if (completionport::Post(&m_deliveryRun) != ERROR_SUCCESS) {
        DrainDeliveries();
        EndPortUse();
    }
}

void CTcpConnection::DeliveryRun::OnComplete(DWORD, DWORD) {
    CTcpConnection* owner = conn;
    owner->DrainDeliveries();
    owner->EndPortUse();
}

void CTcpConnection::DrainDeliveries() {
    for (;;) {
        Pending next;
        {
            CsGuard lock(m_csDeliveries);
            if (m_deliveries.empty()) {
                m_bDelivering = false;
                return;
            }
            next = m_deliveries.front();
            m_deliveries.pop_front();
        }
        const DWORD outer = m_dwCallbackThread;
        m_dwCallbackThread = GetCurrentThreadId();
        next.callback(m_hConnection, next.event, next.userData);
        m_dwCallbackThread = outer;
    }
}

bool CTcpConnection::RegisterConnectionEventsCallback(DWORD mask, KsConnectionCallback callback, DWORD userData) {
    CsGuard lock(m_callbackLock);
    uintptr_t key = reinterpret_cast<uintptr_t>(callback);
    auto it = m_callbacks.find(key);
    DWORD deliveredData = userData;
    if (it != m_callbacks.end()) {
        if (it->second.mask == mask) return false;
        it->second.mask = mask;
        // The registration keeps its first context; so does its delivery.
        deliveredData = it->second.userData;
    } else {
        m_callbacks.emplace(key, Registration{callback, userData, mask});
    }
    DWORD state = m_dwState;
    // Not on this thread, which may hold the host's locks: on a worker.
    if ((state & mask) != 0 && Enqueue(Pending{callback, state, deliveredData})) {
        BeginPortUse();
        if (completionport::Post(&m_deliveryRun) != ERROR_SUCCESS) {
            // No worker to take it: here, as the last resort.
            lock.Unlock();
            DrainDeliveries();
            EndPortUse();
        }
    }
    return true;
}

bool CTcpConnection::GetTcpConnectionInfo(DWORD* localAddress, WORD* localPort, DWORD* remoteAddress,
                                          WORD* remotePort) {
    if (!m_socket) return false;
    sockaddr_in addr = {};
    int len = sizeof(addr);
    if (getpeername(m_socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    if (remoteAddress) *remoteAddress = addr.sin_addr.s_addr;
    if (remotePort) *remotePort = addr.sin_port;
    addr = {};
    len = sizeof(addr);
    if (getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    if (localAddress) *localAddress = addr.sin_addr.s_addr;
    if (localPort) *localPort = addr.sin_port;
    return true;
}
