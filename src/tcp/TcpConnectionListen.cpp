// CTcpConnection: listening and accepting, on the completion port.
//
// A listener keeps a few AcceptEx posted, each into a fresh non-blocking
// socket already tied to the port; the connection options are the listen
// socket's, which an accepted socket inherits, so an accept sets none. A
// completion, on a worker, finishes the accepted socket (its accept context
// and peer address), queues it for the host's
// accept, posts the slot's next AcceptEx and fires the listener's CONNECTED
// through its delivery queue; so a listener holds no thread. A socket that
// cannot be had (the descriptors run out) is asked for again after a pause,
// a timed post of the slot. Once as many connections wait as the host has
// not taken, slots are parked until it takes one. The log lines are those of
// the listen thread this stands in for.
#include "tcp/TcpConnection.h"

#include "logging/Logger.h"

#include <mswsock.h>

#include <new>

namespace {

// A slot whose socket could not be had tries again after this pause.
const DWORD kAcceptRetryMs = 250;
// Connections accepted ahead of the host, as a backlog would hold them:
// then the slots wait for it.
const size_t kAcceptedAhead = 200;
const DWORD kAddressRoom = sizeof(sockaddr_in) + 16;

template <typename Fn>
Fn ExtensionOf(SOCKET s, GUID id) {
    Fn fn = nullptr;
    DWORD got = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &fn, sizeof(fn), &got, nullptr, nullptr) != 0) {
        return nullptr;
    }
    return fn;
}

// The provider's functions, the same for every TCP socket: asked once.
LPFN_ACCEPTEX AcceptExOf(SOCKET s) {
    static LPFN_ACCEPTEX volatile s_fn = nullptr;
    if (!s_fn) s_fn = ExtensionOf<LPFN_ACCEPTEX>(s, WSAID_ACCEPTEX);
    return s_fn;
}

LPFN_GETACCEPTEXSOCKADDRS AddressesOf(SOCKET s) {
    static LPFN_GETACCEPTEXSOCKADDRS volatile s_fn = nullptr;
    if (!s_fn) s_fn = ExtensionOf<LPFN_GETACCEPTEXSOCKADDRS>(s, WSAID_GETACCEPTEXSOCKADDRS);
    return s_fn;
}

}  // namespace

bool CTcpConnection::Listen(WORD port) {
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Listen: port=%d, conn=%x", static_cast<int>(port), m_hConnection);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    bool ok = !m_socket && MakeListenSocket(port);
    if (ok) {
        m_bListener = true;
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ListenThread: Started, conn=%x", m_hConnection);
        int posted = 0;
        for (AcceptSlot& slot : m_acceptSlots) posted += PostAccept(slot) ? 1 : 0;
        if (posted == 0) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ListenThread: listen failed, conn=%x", m_hConnection);
            ok = false;
        }
    }
    DWORD saved = GetLastError();
    if (!ok) {
        RequestStop();
        WaitPortUsers();
        m_bListener = false;
        Close();
    }
    SetLastError(saved);
    return ok;
}

bool CTcpConnection::MakeListenSocket(WORD port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Create: socket failed, err=%d conn=%x", WSAGetLastError(),
                   m_hConnection);
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Create: failed conn=%x", m_hConnection);
        return false;
    }
    m_socket.reset(s);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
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
    // Inherited by every accepted socket (SO_REUSEADDR means nothing on a connected one).
    setsockopt(m_socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    setsockopt(m_socket.get(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
    if (bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == SOCKET_ERROR) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Listen: bind failed, err=%d conn=%x", WSAGetLastError(),
                   m_hConnection);
        return false;
    }
    if (listen(m_socket.get(), SOMAXCONN) == SOCKET_ERROR) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Listen: listen failed, err=%d conn=%x", WSAGetLastError(),
                   m_hConnection);
        return false;
    }
    DWORD err = completionport::Associate(reinterpret_cast<HANDLE>(m_socket.get()));
    if (err != ERROR_SUCCESS) SetLastError(err);
    return err == ERROR_SUCCESS;
}

bool CTcpConnection::PostAccept(AcceptSlot& slot) {
    CsGuard lock(m_csWatch);
    if (Stopping()) return false;
    LPFN_ACCEPTEX acceptEx = AcceptExOf(m_socket.get());
    if (acceptEx == nullptr) return false;
    BeginPortUse();
    OwnedSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    u_long nonBlocking = 1;
    if (s) ioctlsocket(s.get(), FIONBIO, &nonBlocking);
    if (s && completionport::Associate(reinterpret_cast<HANDLE>(s.get())) == ERROR_SUCCESS) {
        slot.socket = std::move(s);
        slot.retry = false;
        slot.ov = {};
        slot.state = kAcceptPosted;
        DWORD got = 0;
        if (acceptEx(m_socket.get(), slot.socket.get(), slot.addresses, 0, kAddressRoom, kAddressRoom, &got,
                     &slot.ov)) {
            return true;  // its completion follows on the port
        }
        const int err = WSAGetLastError();
        if (err == WSA_IO_PENDING) return true;
        LogMessage(g_pLogger, LOG_DEBUG, L"CTcpConnection::Accept: AcceptEx failed, err=%d conn=%x", err,
                   m_hConnection);
        // Nothing is pending on it: the slot may close it.
        slot.socket.reset();
    } else {
        LogMessage(g_pLogger, LOG_DEBUG, L"CTcpConnection::Accept: no socket to accept into, err=%d conn=%x",
                   static_cast<int>(GetLastError()), m_hConnection);
    }
    // Asked for again after a pause (sockets may be closed meanwhile).
    slot.retry = true;
    slot.state = kAcceptPausing;
    if (completionport::PostAfter(&slot, kAcceptRetryMs) == ERROR_SUCCESS) return true;
    slot.state = kAcceptIdle;
    EndPortUse();
    return false;
}

void CTcpConnection::AcceptSlot::OnComplete(DWORD error, DWORD) { conn->OnAcceptDone(*this, error); }

void CTcpConnection::OnAcceptDone(AcceptSlot& slot, DWORD error) {
    // The slot's port use keeps the listener until the end here, after
    // its next AcceptEx took a use of its own.
    bool accepted = false;
    AcceptedSocket taken;
    slot.state = kAcceptIdle;
    if (!slot.retry) {
        taken.socket = std::move(slot.socket);
        if (error == 0 && !Stopping()) {
            SOCKET listenSocket = m_socket.get();
            SOCKET s = taken.socket.get();
            // Without it the socket is not a connected one for Windows (getpeername, shutdown).
            setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&listenSocket),
                       sizeof(listenSocket));
            sockaddr* local = nullptr;
            sockaddr* remote = nullptr;
            int localLen = 0;
            int remoteLen = 0;
            taken.peer = {};
            if (LPFN_GETACCEPTEXSOCKADDRS addresses = AddressesOf(listenSocket)) {
                addresses(slot.addresses, 0, kAddressRoom, kAddressRoom, &local, &localLen, &remote, &remoteLen);
            }
            if (remote != nullptr && remoteLen >= static_cast<int>(sizeof(sockaddr_in))) {
                taken.peer = *reinterpret_cast<const sockaddr_in*>(remote);
            }
            accepted = true;
        } else if (error != 0 && !Stopping()) {
            // A connection reset before it was taken, say: the slot goes on.
            LogMessage(g_pLogger, LOG_DEBUG, L"CTcpConnection::Accept: AcceptEx completed with err=%d conn=%x",
                       static_cast<int>(error), m_hConnection);
        }
    }
    bool parked = false;
    if (accepted) {
        {
            SrwExclusiveGuard guard(&m_acceptLock);
            try {
                m_accepted.push_back(std::move(taken));
                if (m_accepted.size() >= kAcceptedAhead) {
                    m_parkedSlots.push_back(&slot);
                    slot.state = kAcceptParked;
                    parked = true;
                }
            } catch (...) {
                accepted = false;  // no room: the connection is closed below
            }
        }
        if (accepted) WakeAllConditionVariable(&m_acceptReady);
    }
    if (!parked) PostAccept(slot);
    if (accepted) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ListenThread: listen complete, conn=%x", m_hConnection);
        FireEvent(CONN_EVENT_CONNECTED);
    }
    // The connection taken and not queued closes here, before the listener may go.
    taken.socket.reset();
    EndPortUse();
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
    const DWORD start = GetTickCount();
    AcceptedSocket got;
    AcceptSlot* unparked = nullptr;
    DWORD err = ERROR_SUCCESS;
    {
        SrwExclusiveGuard guard(&m_acceptLock);
        for (;;) {
            if (Stopping()) {
                err = ERROR_NOT_CONNECTED;
                break;
            }
            if (!m_accepted.empty()) {
                got = std::move(m_accepted.front());
                m_accepted.pop_front();
                if (!m_parkedSlots.empty()) {
                    unparked = m_parkedSlots.back();
                    m_parkedSlots.pop_back();
                }
                break;
            }
            DWORD left = timeoutMs;
            if (timeoutMs != INFINITE) {
                const DWORD spent = GetTickCount() - start;
                left = spent >= timeoutMs ? 0 : timeoutMs - spent;
            }
            if (left == 0) {
                err = WSAEWOULDBLOCK;
                break;
            }
            SleepConditionVariableSRW(&m_acceptReady, &m_acceptLock, left, 0);
        }
    }
    if (unparked) {
        unparked->state = kAcceptIdle;
        PostAccept(*unparked);
    }
    if (err == ERROR_NOT_CONNECTED) {
        // Closed or shut down meanwhile: the code every stopped call gives.
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Accept: connection stopped, conn=%x", m_hConnection);
        SetLastError(err);
        return nullptr;
    }
    if (err != ERROR_SUCCESS) {
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Accept: accept failed, err=%d", static_cast<int>(err));
        SetLastError(err);
        return nullptr;
    }
    CTcpConnection* conn = new (std::nothrow) CTcpConnection(hNewConnection, m_bTlsActive);
    if (conn == nullptr) {
        got.socket.reset();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    conn->m_socket = std::move(got.socket);
    conn->m_peerAddr = got.peer;
    conn->StartWatching();
    return conn;
}
