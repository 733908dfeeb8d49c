// CTcpConnection: Read and Write on the caller's buffer.
//
// Every wait on a Windows event is a kernel transition, so both loops try the
// socket first and wait on the ready events only after WSAEWOULDBLOCK; the
// per-pass stop check reads m_lStopping instead of waiting on m_stop.
//
// A reader also wakes on the socket's own network event, at the moment the
// read-event thread does, instead of after that thread's enumeration and
// signal: that halves the latency of a small message. The network event is
// manual-reset and the read-event thread resets it, so a wake that finds
// nothing waits once more on m_readReady alone, for the rest of the same
// time-out.
#include "tcp/TcpConnection.h"

#include "logging/Logger.h"

#include <climits>

namespace {

// A writer that saw WSAEWOULDBLOCK re-tries the socket at least this often,
// so a lost FD_WRITE (or one that ends after the read-event thread has left
// on FD_CLOSE) cannot hold it forever.
const DWORD kWriteRecheckMs = 250;

int Chunk(DWORD remaining) { return remaining > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(remaining); }

bool TrafficLogged() { return g_pLogger != nullptr && g_pLogger->IsLevelEnabled(LOG_DUMP); }

}  // namespace

DWORD CTcpConnection::Read(void* buffer, DWORD* length, DWORD timeoutMs) {
    if (buffer == nullptr || length == nullptr || *length == 0 || !m_socket) {
        return ERROR_NOT_CONNECTED;
    }
    CsGuard lock(m_readLock);
    char* out = static_cast<char*>(buffer);
    const DWORD wanted = *length;
    DWORD got = 0;
    DWORD code = ERROR_SUCCESS;
    bool waitFirst = false;
    bool socketWokeUs = false;  // the last wake came from the network event
    DWORD waitStart = 0;
    while (got < wanted) {
        if (Stopping()) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Read: Data not received, connection stopped, conn=%x",
                       m_hConnection);
            return ERROR_NOT_CONNECTED;
        }
        if (waitFirst && !(m_bTlsActive && m_tls.HasPendingData())) {
            DWORD wait = timeoutMs;
            if (!socketWokeUs) {
                waitStart = GetTickCount();
            } else if (timeoutMs != INFINITE) {
                DWORD spent = GetTickCount() - waitStart;
                wait = spent >= timeoutMs ? 0 : timeoutMs - spent;
            }
            HANDLE waits[3] = {m_readReady.Get(), m_stop.Get(), m_hNetEvent.get()};
            DWORD w = WaitForMultipleObjects(socketWokeUs ? 2 : 3, waits, FALSE, wait);
            if (w == WAIT_OBJECT_0 + 1) continue;  // the next pass reports the stop
            socketWokeUs = (w == WAIT_OBJECT_0 + 2);
            if (w != WAIT_OBJECT_0 && !socketWokeUs) {
                LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Read: Data not received, timeout, conn=%x",
                           m_hConnection);
                code = ERROR_TIMEOUT;
                break;
            }
        }
        int n = m_bTlsActive ? m_tls.SslRead(out + got, Chunk(wanted - got))
                             : recv(m_socket.get(), out + got, Chunk(wanted - got), 0);
        if (n == 0) {
            code = ERROR_NOT_READY;
            break;
        }
        if (n > 0) {
            got += static_cast<DWORD>(n);
            waitFirst = false;
            socketWokeUs = false;
            continue;
        }
        int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            waitFirst = true;
            continue;
        }
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Read: Data not received, SOCKET_ERROR, conn=%x, err=%d",
                   m_hConnection, err);
        code = err == CSslLayer::kTruncatedStream ? ERROR_CONNECTION_ABORTED : ERROR_CONNECTION_INVALID;
        break;
    }
    if (got == 0) return code;
    if (TrafficLogged()) LogData(g_pLogger, LOG_DUMP, out, got, L"CTcpConnection::Read: (conn=%x)", m_hConnection);
    *length = got;
    return ERROR_SUCCESS;
}

bool CTcpConnection::Write(const void* buffer, DWORD* length) {
    if (buffer == nullptr || length == nullptr || *length == 0 || !m_socket) return false;
    const char* in = static_cast<const char*>(buffer);
    const DWORD total = *length;
    if (TrafficLogged()) LogData(g_pLogger, LOG_DUMP, in, total, L"CTcpConnection::Write:  (conn=%x)", m_hConnection);
    CsGuard lock(m_writeLock);
    DWORD sent = 0;
    bool waitFirst = false;
    const bool tls = m_bTlsActive;
    // With TLS the write is done when the layer's send buffer is empty too.
    while (sent < total || (tls && m_tls.UnsentBytes() != 0)) {
        if (Stopping()) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Write: Data not sent, connection stopped, conn=%x",
                       m_hConnection);
            return false;
        }
        if (waitFirst) {
            HANDLE waits[2] = {m_writeReady.Get(), m_stop.Get()};
            if (WaitForMultipleObjects(2, waits, FALSE, kWriteRecheckMs) == WAIT_FAILED) {
                // Only a connection that is going away has lost its events.
                LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Write: Data not sent, connection stopped, conn=%x",
                           m_hConnection);
                return false;
            }
        }
        int n;
        if (sent == total) {
            if (m_tls.SslFlush() == 0) break;
            n = -1;
        } else {
            n = tls ? m_tls.SslWrite(in + sent, Chunk(total - sent)) : send(m_socket.get(), in + sent, Chunk(total - sent), 0);
        }
        if (n > 0) {
            sent += static_cast<DWORD>(n);
            waitFirst = false;
            continue;
        }
        if (n == 0) {  // nothing taken: wait for room rather than spin
            waitFirst = true;
            continue;
        }
        int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            waitFirst = true;
            continue;
        }
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Write: Data not sent, SOCKET_ERROR, conn=%x, err=%d",
                   m_hConnection, err);
        // Bytes TLS took but could not send do not count: their records are
        // at least as long as they are.
        DWORD unsent = tls ? m_tls.UnsentBytes() : 0;
        *length = sent > unsent ? sent - unsent : 0;
        m_writeReady.Set();
        return false;
    }
    return true;
}
