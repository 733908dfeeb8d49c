// CTcpConnection: Read and Write on the caller's buffer.
//
// Each issues its own overlapped receive or send straight on the caller's
// buffer and waits for it on the calling thread, on an event whose low bit
// keeps the completion off the port (a completion taken by a worker would
// cost a hand-over more than the call itself under Wine, which finishes the
// call on the issuing thread in any case). Data already there completes the
// call inline: one system call, as a plain recv. With TLS the layer does the
// socket calls; a pass that found nothing waits for the socket instead.
#include "tcp/TcpConnection.h"

#include "common/Deadline.h"
#include "common/IoWaitEvent.h"
#include "logging/Logger.h"

#include <climits>

namespace {

// A TLS writer whose socket has no room asks again at least this often, so a
// stop reaches it.
const DWORD kWriteRecheckMs = 100;

int Chunk(DWORD remaining) { return remaining > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(remaining); }

bool TrafficLogged() { return g_pLogger != nullptr && g_pLogger->IsLevelEnabled(LOG_DUMP); }

}  // namespace

DWORD CTcpConnection::FinishOwnIo(OVERLAPPED* ov, HANDLE event, DWORD timeoutMs, DWORD* bytes) {
    HANDLE waits[2] = {event, m_stop.Get()};
    DWORD w = Stopping() ? WAIT_OBJECT_0 + 1 : WaitForMultipleObjects(waits[1] ? 2 : 1, waits, FALSE, timeoutMs);
    DWORD result = ERROR_SUCCESS;
    if (w != WAIT_OBJECT_0) {
        result = w == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_OPERATION_ABORTED;
        CancelIoEx(reinterpret_cast<HANDLE>(m_socket.get()), ov);
        // The buffer is the caller's: nothing may land in it after the return.
        while (!HasOverlappedIoCompleted(ov)) WaitForSingleObject(event, INFINITE);
    }
    DWORD flags = 0;
    // A call that completed before its cancel keeps what it moved.
    if (WSAGetOverlappedResult(m_socket.get(), ov, bytes, FALSE, &flags)) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    return static_cast<DWORD>(WSAGetLastError());
}

DWORD CTcpConnection::OwnRecv(char* buffer, int count, DWORD flags, DWORD timeoutMs, DWORD* bytes) {
    HANDLE event = ioevents::ForThisThread();
    if (!event) return GetLastError();
    OVERLAPPED ov = {};
    ov.hEvent = ioevents::ForOverlapped(event);
    WSABUF buf = {static_cast<ULONG>(count), buffer};
    *bytes = 0;
    if (WSARecv(m_socket.get(), &buf, 1, bytes, &flags, &ov, nullptr) == 0) return ERROR_SUCCESS;
    int err = WSAGetLastError();
    if (err != WSA_IO_PENDING) return static_cast<DWORD>(err);
    return FinishOwnIo(&ov, event, timeoutMs, bytes);
}

DWORD CTcpConnection::OwnSend(const char* buffer, int count, DWORD* bytes) {
    HANDLE event = ioevents::ForThisThread();
    if (!event) return GetLastError();
    OVERLAPPED ov = {};
    ov.hEvent = ioevents::ForOverlapped(event);
    WSABUF buf = {static_cast<ULONG>(count), const_cast<char*>(buffer)};
    *bytes = 0;
    if (WSASend(m_socket.get(), &buf, 1, bytes, 0, &ov, nullptr) == 0) return ERROR_SUCCESS;
    int err = WSAGetLastError();
    if (err != WSA_IO_PENDING) return static_cast<DWORD>(err);
    return FinishOwnIo(&ov, event, INFINITE, bytes);
}

DWORD CTcpConnection::WaitReadable(DWORD timeoutMs) {
    char byte;
    DWORD got = 0;
    DWORD err = OwnRecv(&byte, 1, MSG_PEEK, timeoutMs, &got);
    // A failed peek is for the next read to report.
    return err == ERROR_TIMEOUT || err == ERROR_OPERATION_ABORTED ? err : ERROR_SUCCESS;
}

DWORD CTcpConnection::WaitWritable(DWORD timeoutMs) {
    const Deadline deadline(timeoutMs);
    for (;;) {
        if (Stopping()) return ERROR_OPERATION_ABORTED;
        const DWORD left = deadline.LeftMs();
        if (left == 0) return ERROR_TIMEOUT;
        DWORD step = left < kWriteRecheckMs ? left : kWriteRecheckMs;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(m_socket.get(), &writable);
        fd_set failed = writable;
        timeval tv = {static_cast<long>(step / 1000), static_cast<long>((step % 1000) * 1000)};
        int n = select(0, nullptr, &writable, &failed, &tv);
        if (n != 0) return ERROR_SUCCESS;  // room, or an error for the next write to report
    }
}

DWORD CTcpConnection::Read(void* buffer, DWORD* length, DWORD timeoutMs) {
    if (buffer == nullptr || length == nullptr || *length == 0 || !m_socket) {
        return ERROR_NOT_CONNECTED;
    }
    CsGuard lock(m_readLock);
    ReaderScope reading(*this);
    char* out = static_cast<char*>(buffer);
    const DWORD wanted = *length;
    DWORD got = 0;
    DWORD code = ERROR_SUCCESS;
    bool waitFirst = false;
    while (got < wanted) {
        if (Stopping()) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Read: Data not received, connection stopped, conn=%x",
                       m_hConnection);
            return ERROR_NOT_CONNECTED;
        }
        int n;
        int err = 0;
        if (m_bTlsActive) {
            if (waitFirst && !m_tls.HasPendingData()) {
                DWORD w = WaitReadable(timeoutMs);
                if (w == ERROR_OPERATION_ABORTED) continue;  // the next pass reports the stop
                if (w == ERROR_TIMEOUT) {
                    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Read: Data not received, timeout, conn=%x",
                               m_hConnection);
                    code = ERROR_TIMEOUT;
                    break;
                }
            }
            n = m_tls.SslRead(out + got, Chunk(wanted - got));
            if (n < 0) err = WSAGetLastError();
        } else {
            DWORD moved = 0;
            DWORD r = OwnRecv(out + got, Chunk(wanted - got), 0, timeoutMs, &moved);
            if (r == ERROR_OPERATION_ABORTED) continue;
            if (r == ERROR_TIMEOUT) {
                LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Read: Data not received, timeout, conn=%x",
                           m_hConnection);
                code = ERROR_TIMEOUT;
                break;
            }
            n = r == ERROR_SUCCESS ? static_cast<int>(moved) : -1;
            err = static_cast<int>(r);
        }
        if (n == 0) {
            code = ERROR_NOT_READY;
            break;
        }
        if (n > 0) {
            got += static_cast<DWORD>(n);
            waitFirst = false;
            continue;
        }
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
        int n;
        int err = 0;
        if (tls) {
            if (waitFirst && WaitWritable(INFINITE) == ERROR_OPERATION_ABORTED) continue;
            if (sent == total) {
                if (m_tls.SslFlush() == 0) break;
                n = -1;
            } else {
                n = m_tls.SslWrite(in + sent, Chunk(total - sent));
            }
            if (n < 0) err = WSAGetLastError();
        } else {
            DWORD moved = 0;
            DWORD r = OwnSend(in + sent, Chunk(total - sent), &moved);
            if (r == ERROR_OPERATION_ABORTED) continue;
            sent += moved;
            if (r == ERROR_SUCCESS) continue;
            n = -1;
            err = static_cast<int>(r);
        }
        if (n > 0) {
            sent += static_cast<DWORD>(n);
            waitFirst = false;
            continue;
        }
        if (n == 0 || err == WSAEWOULDBLOCK) {  // nothing taken: wait for room rather than spin
            waitFirst = true;
            continue;
        }
        LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Write: Data not sent, SOCKET_ERROR, conn=%x, err=%d",
                   m_hConnection, err);
        // Bytes TLS took but could not send do not count: their records are
        // at least as long as they are.
        DWORD unsent = tls ? m_tls.UnsentBytes() : 0;
        *length = sent > unsent ? sent - unsent : 0;
        return false;
    }
    return true;
}
