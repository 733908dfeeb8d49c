// CConnectionManager: the overlapped reads and writes a relay issues on plain
// TCP connections. The connection counts what is out and waits for it before
// it goes, so the reference taken for the lookup ends with the call.
#include "connmgr/ConnectionManager.h"

#include "connmgr/HandleKinds.h"
#include "tcp/TcpConnection.h"

bool CConnectionManager::OwnRelayCalls::CarriedByPort(KSHANDLE handle) {
    if (KindOf(handle) != HandleKind::kTcp) return false;
    CTcpConnectionRef conn;
    return m_owner->FindTcpConnection(handle, &conn) == ERROR_SUCCESS && conn->CarriesRelayIo();
}

DWORD CConnectionManager::OwnRelayCalls::BeginRead(KSHANDLE handle, void* buffer, DWORD count, IRelayIoDone* done) {
    if (KindOf(handle) != HandleKind::kTcp) return ERROR_NOT_SUPPORTED;
    CTcpConnectionRef conn;
    const DWORD found = m_owner->FindTcpConnection(handle, &conn);
    if (found != ERROR_SUCCESS) return found;
    return conn->BeginRelayReceive(buffer, count, done);
}

DWORD CConnectionManager::OwnRelayCalls::BeginWrite(KSHANDLE handle, const void* buffer, DWORD count,
                                                    IRelayIoDone* done) {
    if (KindOf(handle) != HandleKind::kTcp) return ERROR_NOT_SUPPORTED;
    CTcpConnectionRef conn;
    const DWORD found = m_owner->FindTcpConnection(handle, &conn);
    if (found != ERROR_SUCCESS) return found;
    return conn->BeginRelaySend(buffer, count, done);
}

void CConnectionManager::OwnRelayCalls::CancelIo(KSHANDLE handle) {
    if (KindOf(handle) != HandleKind::kTcp) return;
    CTcpConnectionRef conn;
    if (m_owner->FindTcpConnection(handle, &conn) == ERROR_SUCCESS) conn->CancelRelayIo();
}
