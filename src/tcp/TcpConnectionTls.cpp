// CTcpConnection's TLS operations. The TLS role follows who connected,
// unless the caller reverses it.
#include "tcp/TcpConnection.h"

// A handshake waits as a reader does: on the socket's own network event, so
// it wakes at the moment the read-event thread does; on the readiness event
// that thread sets, for what it took first; and on the stop event.
class CTcpConnection::HandshakeWaits final : public ISslHandshakeWaits {
public:
    explicit HandshakeWaits(CTcpConnection& conn) : m_conn(conn) {}

    Result WaitForSocket(bool forWrite, DWORD timeoutMs) override {
        if (m_conn.Stopping()) return kStopped;
        HANDLE waits[3] = {forWrite ? m_conn.m_writeReady.Get() : m_conn.m_readReady.Get(), m_conn.m_stop.Get(),
                           m_conn.m_hNetEvent.get()};
        // The network event stays set until the read-event thread resets it:
        // after a wake by it, the next wait is on the readiness event alone.
        DWORD count = m_bNetWokeLast || waits[2] == nullptr ? 2 : 3;
        DWORD w = WaitForMultipleObjects(count, waits, FALSE, timeoutMs);
        m_bNetWokeLast = w == WAIT_OBJECT_0 + 2;
        // Only a connection that is going away has lost its events.
        if (w == WAIT_OBJECT_0 + 1 || w == WAIT_FAILED || m_conn.Stopping()) return kStopped;
        return w == WAIT_TIMEOUT ? kTimedOut : kReady;
    }

private:
    CTcpConnection& m_conn;
    bool m_bNetWokeLast = false;
};

bool CTcpConnection::SslEnable(const SslParameters* params) {
    // An active session stays as it is.
    if (m_bTlsActive && m_tls.IsActive()) return true;
    const bool reverse = params != nullptr && params->bReverseRole != 0;
    const bool server = m_bConnector ? reverse : !reverse;
    const DWORD peer = m_peerAddr.sin_addr.s_addr;
    HandshakeWaits waits(*this);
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
