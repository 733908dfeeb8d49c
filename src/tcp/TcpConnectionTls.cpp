// CTcpConnection's TLS operations. The TLS role follows who connected,
// unless the caller reverses it.
#include "tcp/TcpConnection.h"

// A handshake waits as a reader does: for the socket itself, on the caller's
// thread, and for the stop.
class CTcpConnection::HandshakeWaits final : public ISslHandshakeWaits {
public:
    explicit HandshakeWaits(CTcpConnection& conn) : m_conn(conn) {}

    Result WaitForSocket(bool forWrite, DWORD timeoutMs) override {
        if (m_conn.Stopping()) return kStopped;
        DWORD w = forWrite ? m_conn.WaitWritable(timeoutMs) : m_conn.WaitReadable(timeoutMs);
        if (w == ERROR_OPERATION_ABORTED || m_conn.Stopping()) return kStopped;
        return w == ERROR_TIMEOUT ? kTimedOut : kReady;
    }

private:
    CTcpConnection& m_conn;
};

bool CTcpConnection::SslEnable(const SslParameters* params) {
    // An active session stays as it is.
    if (m_bTlsActive && m_tls.IsActive()) return true;
    const bool reverse = params != nullptr && params->bReverseRole != 0;
    const bool server = m_bConnector ? reverse : !reverse;
    const DWORD peer = m_peerAddr.sin_addr.s_addr;
    HandshakeWaits waits(*this);
    // The handshake reads: the idle watch waits until it is over.
    ReaderScope reading(*this);
    bool ok;
    bool started = true;
    if (server) {
        ok = params != nullptr && m_tls.StartServer(m_socket.get(), params, &waits, peer);
        started = params != nullptr;
    } else if (params == nullptr && !m_bConnector) {
        ok = false;  // only a connector may be a client without a record
        started = false;
    } else {
        ok = m_tls.StartClient(m_socket.get(), params, &waits, peer);
    }
    m_bTlsActive = ok;
    // Of the failures only a handshake out of time gives the caller a reason.
    SetLastError(!ok && started && m_tls.StartFailure() == ERROR_TIMEOUT ? ERROR_TIMEOUT : ERROR_SUCCESS);
    return ok;
}

void CTcpConnection::SslDisable() {
    m_tls.Release();
    m_bTlsActive = false;
}

bool CTcpConnection::SslGetPeerCertificateCN(WCHAR* buffer, DWORD cchBuffer, DWORD* cbNeeded) {
    return m_tls.GetPeerCertificateCN(buffer, cchBuffer, cbNeeded);
}

bool CTcpConnection::SslGetVersion(SslVersionInfo* info) { return m_tls.GetVersion(info); }
