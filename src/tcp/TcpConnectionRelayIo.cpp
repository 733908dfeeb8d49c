// CTcpConnection: the overlapped receive and send a relay keeps out on the
// port, so that a relay direction between two connections holds no thread.
//
// Each completes on a worker: the connection's own bookkeeping first (the
// reader it counted, the data dump, the log lines Read and Write give), then
// the relay's completion, and the port use it held last, since the
// connection's destructor waits for that and nothing else.
#include "tcp/TcpConnection.h"

#include "datadump/DataLog.h"
#include "logging/Logger.h"

namespace {

const DWORD kDirectionWritten = 0;
const DWORD kDirectionRead = 1;

bool TrafficLogged() { return g_pLogger != nullptr && g_pLogger->IsLevelEnabled(LOG_DUMP); }

}  // namespace

DWORD CTcpConnection::BeginRelayReceive(void* buffer, DWORD count, IRelayIoDone* done) {
    return BeginRelayIo(&m_relayReceive, buffer, count, done);
}

DWORD CTcpConnection::BeginRelaySend(const void* buffer, DWORD count, IRelayIoDone* done) {
    return BeginRelayIo(&m_relaySend, buffer, count, done);
}

DWORD CTcpConnection::BeginRelayIo(RelayIo* io, const void* buffer, DWORD count, IRelayIoDone* done) {
    // The codes a Read or a Write that could not start gives.
    const DWORD refused = io->receive ? ERROR_NOT_CONNECTED : ERROR_FUNCTION_FAILED;
    if (buffer == nullptr || count == 0 || done == nullptr || !CarriesRelayIo()) return refused;
    // Under the lock a stop's cancel either sees this call out or comes before it.
    CsGuard lock(m_csWatch);
    if (!m_socket || Stopping()) return refused;
    if (io->out) return ERROR_BUSY;
    io->out = true;
    io->ov = {};
    io->done = done;
    io->buffer = static_cast<const char*>(buffer);
    BeginPortUse();
    if (io->receive) m_lReaders.fetch_add(1);
    WSABUF buf = {count, const_cast<char*>(io->buffer)};
    DWORD moved = 0;
    DWORD flags = 0;
    const int r = io->receive ? WSARecv(m_socket.get(), &buf, 1, &moved, &flags, &io->ov, nullptr)
                              : WSASend(m_socket.get(), &buf, 1, &moved, 0, &io->ov, nullptr);
    // Its packet follows even when it completed at once.
    if (r == 0) return ERROR_SUCCESS;
    const int err = WSAGetLastError();
    if (err == WSA_IO_PENDING) return ERROR_SUCCESS;
    LogMessage(g_pLogger, LOG_INFO,
               io->receive ? L"CTcpConnection::Read: Data not received, SOCKET_ERROR, conn=%x, err=%d"
                           : L"CTcpConnection::Write: Data not sent, SOCKET_ERROR, conn=%x, err=%d",
               m_hConnection, err);
    io->out = false;
    lock.Unlock();
    if (io->receive && m_lReaders.fetch_sub(1) == 1) QueueWatch();
    EndPortUse();
    return io->receive ? ERROR_CONNECTION_INVALID : ERROR_FUNCTION_FAILED;
}

void CTcpConnection::CancelRelayIo() {
    CsGuard lock(m_csWatch);
    if (m_relayReceive.out) CancelIoEx(reinterpret_cast<HANDLE>(m_socket.get()), &m_relayReceive.ov);
    if (m_relaySend.out) CancelIoEx(reinterpret_cast<HANDLE>(m_socket.get()), &m_relaySend.ov);
}

void CTcpConnection::RelayIo::OnComplete(DWORD error, DWORD bytes) { conn->RelayIoDone(this, error, bytes); }

void CTcpConnection::RelayIoDone(RelayIo* io, DWORD error, DWORD bytes) {
    IRelayIoDone* const done = io->done;
    const char* const buffer = io->buffer;
    DWORD code = ERROR_SUCCESS;
    if (io->receive) {
        if (error == ERROR_SUCCESS && bytes == 0) {
            code = ERROR_NOT_READY;
        } else if (error == ERROR_OPERATION_ABORTED && Stopping()) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Read: Data not received, connection stopped, conn=%x",
                       m_hConnection);
            code = ERROR_NOT_CONNECTED;
        } else if (error == ERROR_OPERATION_ABORTED) {
            code = ERROR_OPERATION_ABORTED;  // taken back by the relay
        } else if (error != ERROR_SUCCESS) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Read: Data not received, SOCKET_ERROR, conn=%x, err=%d",
                       m_hConnection, static_cast<int>(error));
            code = ERROR_CONNECTION_INVALID;
        } else {
            if (TrafficLogged())
                LogData(g_pLogger, LOG_DUMP, buffer, bytes, L"CTcpConnection::Read: (conn=%x)", m_hConnection);
            g_DataLog.LogData(m_hConnection, kDirectionRead, buffer, bytes);
        }
    } else if (error != ERROR_SUCCESS) {
        if (Stopping()) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Write: Data not sent, connection stopped, conn=%x",
                       m_hConnection);
        } else if (error != ERROR_OPERATION_ABORTED) {
            LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::Write: Data not sent, SOCKET_ERROR, conn=%x, err=%d",
                       m_hConnection, static_cast<int>(error));
        }
        code = error == ERROR_OPERATION_ABORTED && !Stopping() ? ERROR_OPERATION_ABORTED : ERROR_FUNCTION_FAILED;
    } else if (bytes != 0) {
        if (TrafficLogged())
            LogData(g_pLogger, LOG_DUMP, buffer, bytes, L"CTcpConnection::Write:  (conn=%x)", m_hConnection);
        g_DataLog.LogData(m_hConnection, kDirectionWritten, buffer, bytes);
    }
    {
        CsGuard lock(m_csWatch);
        io->out = false;
    }
    // The watch goes out again after the last reader, this one too: it
    // reports an end the receive met.
    if (io->receive && m_lReaders.fetch_sub(1) == 1) QueueWatch();
    done->OnRelayIoDone(code, code == ERROR_SUCCESS ? bytes : 0);
    EndPortUse();
}
