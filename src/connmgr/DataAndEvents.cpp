// CConnectionManager: reads, writes, state, callbacks, socket addresses and TLS.
//
// A connection's callbacks run with its callback lock held and may call any
// export, so no call into a connection is made with m_csTcp held: the lookup
// takes a reference under the lock and the call runs after it.
#include "connmgr/ConnectionManager.h"

#include "datadump/DataLog.h"
#include "tcp/TcpConnection.h"

namespace {

const DWORD kDirectionWritten = 0;
const DWORD kDirectionRead = 1;

}  // namespace

DWORD CConnectionManager::ReadData(KSHANDLE handle, void* buffer, DWORD* count, DWORD timeoutMs) {
    if (!IsTcpHandle(handle)) return IsTunnelHandle(handle) ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER;
    CTcpConnectionRef conn;
    DWORD result = FindTcpConnection(handle, &conn);
    if (result != ERROR_SUCCESS) return result;
    result = conn->Read(buffer, count, timeoutMs);
    if (result == ERROR_SUCCESS) g_DataLog.LogData(handle, kDirectionRead, buffer, *count);
    return result;
}

DWORD CConnectionManager::WriteData(KSHANDLE handle, const void* buffer, DWORD* count) {
    if (!IsTcpHandle(handle)) return IsTunnelHandle(handle) ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER;
    CTcpConnectionRef conn;
    DWORD result = FindTcpConnection(handle, &conn);
    if (result != ERROR_SUCCESS) return result;
    if (!conn->Write(buffer, count)) return ERROR_FUNCTION_FAILED;
    g_DataLog.LogData(handle, kDirectionWritten, buffer, *count);
    return ERROR_SUCCESS;
}

DWORD CConnectionManager::GetConnectionState(KSHANDLE handle, DWORD* state) {
    if (!IsTcpHandle(handle)) return IsTunnelHandle(handle) ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER;
    if (state == nullptr) return ERROR_INVALID_PARAMETER;
    CsGuard lock(m_csTcp);
    auto it = m_mapTcpConnections.find(handle);
    if (it == m_mapTcpConnections.end()) return ERROR_FILE_NOT_FOUND;
    *state = it->second->GetState();
    return ERROR_SUCCESS;
}

DWORD CConnectionManager::RegisterConnectionEventsCallback(KSHANDLE handle, DWORD mask, KsConnectionCallback callback,
                                                           DWORD context) {
    if (!IsTcpHandle(handle)) return IsTunnelHandle(handle) ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER;
    if (callback == nullptr) return ERROR_INVALID_PARAMETER;
    CTcpConnectionRef conn;
    DWORD result = FindTcpConnection(handle, &conn);
    if (result != ERROR_SUCCESS) return result;
    return conn->RegisterConnectionEventsCallback(mask, callback, context) ? ERROR_SUCCESS : ERROR_FUNCTION_FAILED;
}

DWORD CConnectionManager::GetConnectionInfo(KSHANDLE handle, DWORD* localAddress, DWORD* localPort,
                                            DWORD* remoteAddress, DWORD* remotePort) {
    // Tunnels have no socket addresses.
    if (!IsTcpHandle(handle)) return ERROR_FUNCTION_FAILED;
    CTcpConnectionRef conn;
    DWORD result = FindTcpConnection(handle, &conn);
    if (result != ERROR_SUCCESS) return result;
    WORD local = 0;
    WORD remote = 0;
    bool ok = conn->GetTcpConnectionInfo(localAddress, &local, remoteAddress, &remote);
    if (localPort) *localPort = local;
    if (remotePort) *remotePort = remote;
    return ok ? ERROR_SUCCESS : ERROR_FUNCTION_FAILED;
}

bool CConnectionManager::SslEnable(KSHANDLE handle, const SslParameters* params) {
    CTcpConnectionRef conn;
    if (!IsTcpHandle(handle) || FindTcpConnection(handle, &conn) != ERROR_SUCCESS) return false;
    return conn->SslEnable(params);
}

void CConnectionManager::SslDisable(KSHANDLE handle) {
    CTcpConnectionRef conn;
    if (!IsTcpHandle(handle) || FindTcpConnection(handle, &conn) != ERROR_SUCCESS) return;
    conn->SslDisable();
}

bool CConnectionManager::SslGetPeerCertificateCN(KSHANDLE handle, WCHAR* buffer, DWORD cchBuffer, DWORD* cbNeeded) {
    CTcpConnectionRef conn;
    if (!IsTcpHandle(handle) || FindTcpConnection(handle, &conn) != ERROR_SUCCESS) return false;
    return conn->SslGetPeerCertificateCN(buffer, cchBuffer, cbNeeded);
}

bool CConnectionManager::SslGetVersion(KSHANDLE handle, SslVersionInfo* info) {
    CTcpConnectionRef conn;
    if (!IsTcpHandle(handle) || FindTcpConnection(handle, &conn) != ERROR_SUCCESS) return false;
    return conn->SslGetVersion(info);
}
