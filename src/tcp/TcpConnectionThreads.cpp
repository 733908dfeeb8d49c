// CTcpConnection: listening and accepting.
#include "tcp/TcpConnection.h"

#include "logging/Logger.h"

#include <new>

namespace {

// A waiting accept asks the socket at least this often: under Wine a
// connection that comes while the last one is being taken can arrive without
// FD_ACCEPT being signalled again, and would otherwise wait for ever.
const DWORD kAcceptRecheckMs = 250;

}  // namespace

bool CTcpConnection::Listen(WORD port) {
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Listen: port=%d, conn=%x", static_cast<int>(port), m_hConnection);
    bool ok = Create(FD_ACCEPT | FD_CLOSE);
    if (ok) {
        // Only a listener has anything to wait for: its accepts.
        m_hConnected.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!m_hConnected) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::InitSocket: CreateEvent failed, conn=%x", m_hConnection);
            ok = false;
        }
    }
    if (ok) {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        // On Windows SO_REUSEADDR lets a second socket bind a port that is
        // already listening and take its connections; a listener claims its
        // port exclusively instead, so a busy port fails the listen.
        int off = 0;
        int on = 1;
        setsockopt(m_socket.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&off), sizeof(off));
        setsockopt(m_socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on));
        if (bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == SOCKET_ERROR) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Listen: bind failed, err=%d conn=%x", WSAGetLastError(),
                       m_hConnection);
            ok = false;
        }
    }
    if (ok) {
        if (listen(m_socket.get(), SOMAXCONN) == SOCKET_ERROR) {
            int err = WSAGetLastError();
            if (err != WSAEINPROGRESS) {
                LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Listen: listen failed, err=%d conn=%x", err,
                           m_hConnection);
                ok = false;
            }
        }
    }
    if (ok) {
        m_bListener = true;
        ok = StartThread(ListenThreadProc, this, kThreadCached, &m_hListenThread) == ERROR_SUCCESS;
        if (!ok) LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Listen: _beginthreadex failed conn=%x", m_hConnection);
    }
    DWORD saved = GetLastError();
    if (!ok) {
        Close();
        m_hConnected.reset();
        m_hListenThread.Join();
    }
    SetLastError(saved);
    return ok;
}

unsigned __stdcall CTcpConnection::ListenThreadProc(void* self) {
    static_cast<CTcpConnection*>(self)->ListenThread();
    return 0;
}

void CTcpConnection::ListenThread() {
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ListenThread: Started, conn=%x", m_hConnection);
    for (;;) {
        WSAEVENT netEvent = m_hNetEvent.get();
        DWORD wait = Stopping() ? WSA_WAIT_FAILED : WSAWaitForMultipleEvents(1, &netEvent, TRUE, WSA_INFINITE, FALSE);
        if (Stopping()) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ListenThread: exit thread, conn=%x", m_hConnection);
            return;
        }
        if (wait != WSA_WAIT_EVENT_0) break;
        WSAResetEvent(m_hNetEvent.get());
        SetEvent(m_hConnected.get());
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ListenThread: listen complete, conn=%x", m_hConnection);
        FireEvent(CONN_EVENT_CONNECTED);
    }
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ListenThread: listen failed, conn=%x", m_hConnection);
    Close();
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ListenThread: Exit, conn=%x", m_hConnection);
}

CTcpConnection* CTcpConnection::Accept(DWORD timeoutMs, KSHANDLE hNewConnection) {
    if (!m_socket) {
        SetLastError(ERROR_NOT_CONNECTED);
        return nullptr;
    }
    // Only a listener ever has a connection waiting: answer as accept() would.
    if (!m_bListener) {
        SetLastError(WSAEINVAL);
        return nullptr;
    }
    HANDLE waits[2] = {m_hConnected.get(), m_stop.Get()};
    const DWORD start = GetTickCount();
    OwnedSocket s;
    // The host usually asks after the listener's CONNECTED event: a
    // connection already waiting is taken before any wait.
    for (bool waited = false;; waited = true) {
        DWORD left = timeoutMs;
        DWORD wait = 0;
        DWORD woken = WAIT_TIMEOUT;
        if (waited) {
            if (timeoutMs != INFINITE) {
                const DWORD spent = GetTickCount() - start;
                left = spent >= timeoutMs ? 0 : timeoutMs - spent;
            }
            wait = left < kAcceptRecheckMs ? left : kAcceptRecheckMs;
            woken = WaitForMultipleObjects(2, waits, FALSE, wait);
        }
        if (Stopping()) {
            // Closed or shut down meanwhile: the code every stopped call gives.
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Accept: connection stopped, conn=%x", m_hConnection);
            SetLastError(ERROR_NOT_CONNECTED);
            return nullptr;
        }
        if (waited) ResetEvent(m_hConnected.get());
        s.reset(accept(m_socket.get(), nullptr, nullptr));
        if (s) break;
        int err = WSAGetLastError();
        if (!waited && err == WSAEWOULDBLOCK) continue;
        // A wake may find nothing waiting (seen under Wine when connections
        // come and go quickly): while time is left it goes on waiting, so a
        // wait without limit never ends in "try again".
        if (err == WSAEWOULDBLOCK && (woken == WAIT_OBJECT_0 || woken == WAIT_TIMEOUT) && left != 0 &&
            !(woken == WAIT_TIMEOUT && wait == left)) {
            continue;
        }
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Accept: accept failed, err=%d", err);
        SetLastError(err);
        return nullptr;
    }
    CTcpConnection* conn = new (std::nothrow) CTcpConnection(hNewConnection, m_bTlsActive);
    if (conn == nullptr) {
        s.reset();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    conn->m_socket.reset(s.release());
    ApplySocketOptions(conn->m_socket.get());
    int len = sizeof(conn->m_peerAddr);
    bool ok = getpeername(conn->m_socket.get(), reinterpret_cast<sockaddr*>(&conn->m_peerAddr), &len) == 0;
    if (ok && !conn->AttachToPort()) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Accept: _beginthreadex failed, err=%d",
                   static_cast<int>(GetLastError()));
        ok = false;
    }
    if (!ok) {
        DWORD saved = GetLastError();
        delete conn;  // closes the socket
        SetLastError(saved != 0 ? saved : static_cast<DWORD>(ERROR_NOT_CONNECTED));
        return nullptr;
    }
    conn->StartWatching();
    return conn;
}
