// CTcpConnection: connecting, listening and accepting.
#include "tcp/TcpConnection.h"

#include "logging/Logger.h"

#include <cwchar>
#include <new>
#include <string>

namespace {

const DWORD kWakeIntervalMs = 1000;
const DWORD kRetryPauseMs = 5000;
// A waiting accept asks the socket at least this often: under Wine a
// connection that comes while the last one is being taken can arrive without
// FD_ACCEPT being signalled again, and would otherwise wait for ever.
const DWORD kAcceptRecheckMs = 250;

std::string ToAnsi(const wchar_t* text) {
    if (text == nullptr) return std::string();
    // The record's address field holds at most 260 characters.
    int len = static_cast<int>(wcsnlen(text, 260));
    if (len == 0) return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, text, len, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, text, len, &out[0], n, nullptr, nullptr);
    return out;
}

}  // namespace

bool CTcpConnection::Connect(WORD port, const wchar_t* host, DWORD /*reserved*/, DWORD attempts) {
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Connect: connect to %s:%d, conn=%x", host ? host : L"",
               static_cast<int>(port), m_hConnection);
    std::string ansiHost = ToAnsi(host);
    bool ok = Create(FD_CONNECT | FD_CLOSE);
    if (ok) {
        m_peerAddr = {};
        m_peerAddr.sin_family = AF_INET;
        m_peerAddr.sin_addr.s_addr = inet_addr(ansiHost.c_str());
        m_peerAddr.sin_port = htons(port);
        m_connectAttempts = attempts;
        ok = StartThread(ConnectThreadProc, this, kThreadCached, &m_hConnectThread) == ERROR_SUCCESS;
        if (!ok) LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Connect: _beginthreadex failed conn=%x", m_hConnection);
    }
    if (!ok) {
        // The caller reports this thread's last error: keep it through the clean-up.
        DWORD saved = GetLastError();
        Close();
        m_hConnectThread.Join();
        SetLastError(saved);
    }
    return ok;
}

unsigned __stdcall CTcpConnection::ConnectThreadProc(void* self) {
    static_cast<CTcpConnection*>(self)->ConnectThread();
    return 0;
}

void CTcpConnection::ConnectThread() {
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: Started, conn=%x", m_hConnection);
    for (DWORD attempt = 1; ConnectAttempt(attempt); ++attempt) {
    }
}

// Winsock lets a socket whose connect failed connect again; Wine refuses
// (WSAECONNABORTED). A retry that is refused so gets a fresh socket instead.
bool CTcpConnection::RenewSocketForRetry() {
    SOCKET fresh = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fresh == INVALID_SOCKET) return false;
    ApplySocketOptions(fresh);
    m_socket.reset(fresh);
    WSAEventSelect(m_socket.get(), m_hNetEvent.get(), FD_CONNECT | FD_CLOSE);
    LogMessage(g_pLogger, LOG_DEBUG, L"CTcpConnection::ConnectThread: new socket for the next attempt, conn=%x",
               m_hConnection);
    return true;
}

// The socket's events are FD_CONNECT | FD_CLOSE from its making (or its
// renewal) until the connect succeeds.
int CTcpConnection::StartConnect() {
    if (connect(m_socket.get(), reinterpret_cast<const sockaddr*>(&m_peerAddr), sizeof(m_peerAddr)) == SOCKET_ERROR) {
        return WSAGetLastError();
    }
    return 0;
}

// Connecting gives up for good: false, so the thread ends.
bool CTcpConnection::GiveUpConnecting() {
    FireEvent(CONN_EVENT_FAILED);
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: Exit, conn=%x", m_hConnection);
    return false;
}

// An attempt that failed with a Winsock error, whether connect() gave it at
// once (WSAENETUNREACH while the network comes up) or the connect reported it
// later: its event, then the pause and the next attempt while any remain.
bool CTcpConnection::AttemptFailed(DWORD attempt, int err) {
    const DWORD taken = err == WSAECONNREFUSED ? CONN_EVENT_REFUSED : CONN_EVENT_ERROR;
    // Repeated identical failures are reported once.
    if (m_dwState != taken) FireEvent(taken);
    if (attempt >= m_connectAttempts) return GiveUpConnecting();
    // The pause ends early when the connection is destroyed.
    if (PauseUnlessStopped(kRetryPauseMs)) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: thread stopped, conn=%x", m_hConnection);
        return false;
    }
    return true;
}

bool CTcpConnection::PauseUnlessStopped(DWORD ms) {
    HANDLE stop = m_stop.Get();
    if (stop == nullptr) {
        Sleep(ms);  // no event to wake it: the pause still holds, the flag tells the stop
    } else if (WaitForSingleObject(stop, ms) == WAIT_OBJECT_0) {
        return true;
    }
    return Stopping();
}

// Returns true to make the next attempt, false when the thread ends.
bool CTcpConnection::ConnectAttempt(DWORD attempt) {
    int err = StartConnect();
    if (err != 0 && err != WSAEWOULDBLOCK && attempt > 1 && RenewSocketForRetry()) err = StartConnect();
    if (err != 0 && err != WSAEWOULDBLOCK) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: connect failed, err=%d conn=%x", err,
                   m_hConnection);
        return AttemptFailed(attempt, err);
    }
    m_bConnector = true;

    WSANETWORKEVENTS events;
    for (;;) {
        WSAEVENT netEvent = m_hNetEvent.get();
        // A stop seen before the wait, in case the event was reset after it was set.
        DWORD wait = Stopping() ? WSA_WAIT_FAILED : WSAWaitForMultipleEvents(1, &netEvent, TRUE, kWakeIntervalMs, FALSE);
        if (Stopping()) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: thread stopped, conn=%x", m_hConnection);
            return false;
        }
        if (wait == WSA_WAIT_TIMEOUT) continue;
        if (wait != WSA_WAIT_EVENT_0) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: not connected, conn=%x",
                       m_hConnection);
            return GiveUpConnecting();
        }
        // Passing the event resets it in the same call, before the events are read.
        events = {};
        if (WSAEnumNetworkEvents(m_socket.get(), m_hNetEvent.get(), &events) != 0) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: WSAEnumNetworkEvents failed, err=%d, conn=%x",
                       WSAGetLastError(), m_hConnection);
            return GiveUpConnecting();
        }
        if (events.lNetworkEvents & FD_CLOSE) {
            LogMessage(g_pLogger, LOG_INFO,
                       L"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: connection closed, conn=%x", m_hConnection);
            return GiveUpConnecting();
        }
        if (events.lNetworkEvents & FD_CONNECT) break;
    }

    err = events.iErrorCode[FD_CONNECT_BIT];
    if (err == 0) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: connected, conn=%x",
                   m_hConnection);
        if (!AttachToPort()) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: _beginthreadex failed, conn=%x", m_hConnection);
            return GiveUpConnecting();
        }
        // The watch starts after the CONNECTED callback, so CLOSED follows it.
        FireEvent(CONN_EVENT_CONNECTED);
        StartWatching();
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: Exit, conn=%x", m_hConnection);
        return false;
    }

    if (err == WSAECONNREFUSED) {
        LogMessage(g_pLogger, LOG_INFO,
                   L"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: connection refused, conn=%x", m_hConnection);
    } else if (err == WSAETIMEDOUT) {
        LogMessage(g_pLogger, LOG_INFO,
                   L"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: connection timed out, conn=%x", m_hConnection);
    } else {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: error=%d, conn=%x", err,
                   m_hConnection);
    }
    return AttemptFailed(attempt, err);
}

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
