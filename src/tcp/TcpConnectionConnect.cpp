// CTcpConnection: outgoing connections, on the completion port.
//
// Each attempt is a ConnectEx on a fresh bound socket (Wine refuses a second
// connect on a socket whose connect failed); its completion, on a worker,
// fires the attempt's event, and the pause before the next attempt is a timed
// post of the same item, so a connector holds no thread while it waits. The
// first attempt starts on a worker too: the caller registers its callbacks
// after Connect returns, as it did while a thread of its own connected.
// The log lines are those of the connect thread this stands in for.
#include "tcp/TcpConnection.h"

#include "logging/Logger.h"

#include <mswsock.h>

#include <atomic>
#include <cwchar>
#include <string>

namespace {

const DWORD kRetryPauseMs = 5000;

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

// The provider's ConnectEx, the same for every TCP socket: asked once.
LPFN_CONNECTEX ConnectExOf(SOCKET s) {
    // Racing first callers ask twice and store the same pointer.
    static std::atomic<LPFN_CONNECTEX> s_connectEx{nullptr};
    if (LPFN_CONNECTEX known = s_connectEx.load()) return known;
    GUID id = WSAID_CONNECTEX;
    LPFN_CONNECTEX fn = nullptr;
    DWORD got = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &fn, sizeof(fn), &got, nullptr, nullptr) != 0) {
        return nullptr;
    }
    s_connectEx.store(fn);
    return fn;
}

}  // namespace

bool CTcpConnection::Connect(WORD port, const wchar_t* host, DWORD /*reserved*/, DWORD attempts) {
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Connect: connect to %s:%d, conn=%x", host ? host : L"",
               static_cast<int>(port), m_hConnection);
    std::string ansiHost = ToAnsi(host);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    bool ok;
    {
        CsGuard lock(m_csWatch);
        ok = !m_socket && m_lConnectPhase == kConnectIdle && MakeConnectSocket();
        if (ok) m_lConnectPhase = kConnectStarting;
    }
    if (!ok) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Create: failed conn=%x", m_hConnection);
    } else {
        m_peerAddr = {};
        m_peerAddr.sin_family = AF_INET;
        m_peerAddr.sin_addr.s_addr = inet_addr(ansiHost.c_str());
        m_peerAddr.sin_port = htons(port);
        m_connectAttempts = attempts;
        m_connectAttempt = 1;
        BeginPortUse();
        DWORD err = completionport::Post(&m_connectStep);
        if (err != ERROR_SUCCESS) {
            EndPortUse();
            SetLastError(err);
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Connect: _beginthreadex failed conn=%x", m_hConnection);
            ok = false;
        }
    }
    if (!ok) {
        // The caller reports this thread's last error: keep it through the clean-up.
        DWORD saved = GetLastError();
        m_lConnectPhase = kConnectDone;
        Close();
        SetLastError(saved);
    }
    return ok;
}

bool CTcpConnection::MakeConnectSocket() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Create: socket failed, err=%d conn=%x", WSAGetLastError(),
                   m_hConnection);
        return false;
    }
    m_socket.reset(s);
    ApplySocketOptions(s);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    // ConnectEx takes only a bound socket.
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return false;
    DWORD err = completionport::Associate(reinterpret_cast<HANDLE>(s));
    if (err != ERROR_SUCCESS) SetLastError(err);
    return err == ERROR_SUCCESS;
}

int CTcpConnection::StartConnect() {
    LPFN_CONNECTEX connectEx = ConnectExOf(m_socket.get());
    if (connectEx == nullptr) return WSAGetLastError();
    m_connectStep.ov = {};
    m_lConnectPhase = kConnectPending;
    if (connectEx(m_socket.get(), reinterpret_cast<const sockaddr*>(&m_peerAddr), sizeof(m_peerAddr), nullptr, 0,
                  nullptr, &m_connectStep.ov)) {
        return 0;  // its completion follows on the port
    }
    int err = WSAGetLastError();
    if (err == WSA_IO_PENDING) return 0;
    m_lConnectPhase = kConnectStarting;
    return err;
}

void CTcpConnection::ConnectStep::OnComplete(DWORD, DWORD) { conn->OnConnectStep(); }

void CTcpConnection::OnConnectStep() {
    if (Stopping()) {
        ConnectingEnds(L"CTcpConnection::ConnectThread: thread stopped, conn=%x");
        return;
    }
    if (m_lConnectPhase != kConnectPending) {
        if (m_connectAttempt == 1) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: Started, conn=%x", m_hConnection);
        }
        StartAttempt();
        return;
    }
    DWORD moved = 0;
    DWORD flags = 0;
    int err = WSAGetOverlappedResult(m_socket.get(), &m_connectStep.ov, &moved, FALSE, &flags) ? 0 : WSAGetLastError();
    if (err == 0) {
        m_bConnector = true;
        // Without it the socket is not yet a connected one for Windows (getpeername, shutdown).
        setsockopt(m_socket.get(), SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: connected, conn=%x",
                   m_hConnection);
        m_lConnectPhase = kConnectDone;
        // The watch starts after the CONNECTED callback, so CLOSED follows it.
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ReadEventThread: Started, conn=%x", m_hConnection);
        FireEvent(CONN_EVENT_CONNECTED);
        StartWatching();
        ConnectingEnds(L"CTcpConnection::ConnectThread: Exit, conn=%x");
        return;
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
    AttemptFailed(err);
}

void CTcpConnection::StartAttempt() {
    int err;
    {
        CsGuard lock(m_csWatch);
        if (Stopping()) {
            lock.Unlock();
            ConnectingEnds(L"CTcpConnection::ConnectThread: thread stopped, conn=%x");
            return;
        }
        m_bConnector = true;
        // Every attempt after the first has a fresh socket: the last one's connect failed.
        if (m_connectAttempt > 1 && MakeConnectSocket()) {
            LogMessage(g_pLogger, LOG_DEBUG, L"CTcpConnection::ConnectThread: new socket for the next attempt, conn=%x",
                       m_hConnection);
        }
        err = StartConnect();
    }
    if (err == 0) return;
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ConnectThread: connect failed, err=%d conn=%x", err,
               m_hConnection);
    AttemptFailed(err);
}

// An attempt that failed with a Winsock error, whether ConnectEx gave it at
// once (WSAENETUNREACH while the network comes up) or its completion did: its
// event, then the pause and the next attempt while any remain.
void CTcpConnection::AttemptFailed(int err) {
    const DWORD taken = err == WSAECONNREFUSED ? CONN_EVENT_REFUSED : CONN_EVENT_ERROR;
    // Repeated identical failures are reported once.
    if (m_dwState != taken) FireEvent(taken);
    if (m_connectAttempt >= m_connectAttempts) {
        GiveUpConnecting();
        return;
    }
    ++m_connectAttempt;
    CsGuard lock(m_csWatch);
    if (!Stopping()) {
        m_lConnectPhase = kConnectPausing;
        if (completionport::PostAfter(&m_connectStep, kRetryPauseMs) == ERROR_SUCCESS) return;
        lock.Unlock();
        GiveUpConnecting();
        return;
    }
    lock.Unlock();
    ConnectingEnds(L"CTcpConnection::ConnectThread: thread stopped, conn=%x");
}

void CTcpConnection::GiveUpConnecting() {
    FireEvent(CONN_EVENT_FAILED);
    ConnectingEnds(L"CTcpConnection::ConnectThread: Exit, conn=%x");
}

void CTcpConnection::ConnectingEnds(const wchar_t* line) {
    LogMessage(g_pLogger, LOG_INFO, line, m_hConnection);
    m_lConnectPhase = kConnectDone;
    EndPortUse();
}
