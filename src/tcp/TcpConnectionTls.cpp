// CTcpConnection's TLS operations. Until the TLS layer is wired in, a
// connection cannot switch to TLS.
#include "tcp/TcpConnection.h"

bool CTcpConnection::SslEnable(const SslParameters*) { return false; }

void CTcpConnection::SslDisable() {
    m_tls.Release();
    m_bTlsActive = false;
}

bool CTcpConnection::SslGetPeerCertificateCN(WCHAR*, DWORD, DWORD*) { return false; }

bool CTcpConnection::SslGetVersion(SslVersionInfo*) { return false; }
