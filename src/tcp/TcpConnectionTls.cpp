// CTcpConnection's TLS operations. The TLS role follows who connected,
// unless the caller reverses it.
#include "tcp/TcpConnection.h"

bool CTcpConnection::SslEnable(const SslParameters* params) {
    // An active session stays as it is.
    if (m_bTlsActive && m_tls.IsActive()) return true;
    const bool reverse = params != nullptr && params->bReverseRole != 0;
    const bool server = m_bConnector ? reverse : !reverse;
    HANDLE stop = m_hStop.get();
    const DWORD peer = m_peerAddr.sin_addr.s_addr;
    bool ok;
    if (server) {
        ok = params != nullptr && m_tls.StartServer(m_socket.get(), params, stop, peer);
    } else if (params == nullptr && !m_bConnector) {
        ok = false;  // only a connector may be a client without a record
    } else {
        ok = m_tls.StartClient(m_socket.get(), params, stop, peer);
    }
    m_bTlsActive = ok;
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
