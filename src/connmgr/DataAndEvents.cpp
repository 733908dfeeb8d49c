// CConnectionManager: reads, writes, state, callbacks, socket addresses and TLS.
//
// A connection's callbacks run with its callback lock held and may call any
// export, so no call into a connection is made with m_csTcp held: the lookup
// takes a reference under the lock and the call runs after it.
#include "connmgr/ConnectionManager.h"

#include "connmgr/HandleKinds.h"
#include "datadump/DataLog.h"
#include "tcp/TcpConnection.h"

namespace {

const DWORD kDirectionWritten = 0;
const DWORD kDirectionRead = 1;

}  // namespace

// The handle's bits alone choose the path: 0x01000005 goes to a TCP connection, 0x00800005 to a
// tunnel, and 5 has neither bit and gets ERROR_INVALID_PARAMETER. With both bits set, bit 24 wins
// and the handle counts as TCP.
DWORD CConnectionManager::ReadData(KSHANDLE handle, void* buffer, DWORD* count, DWORD timeoutMs) {
    switch (KindOf(handle)) {
    case HandleKind::kTcp: {
        // Held until the return, so a CloseConnection on another thread can unregister the handle
        // during a long read without the object being destroyed under it.
        CTcpConnectionRef conn;
        DWORD result = FindTcpConnection(handle, &conn);
        if (result != ERROR_SUCCESS) return result;
        result = conn->Read(buffer, count, timeoutMs);
        // Logged only after success, when *count is the size the read reported; a failed read
        // leaves no entry and *count is not looked at.
        if (result == ERROR_SUCCESS) g_DataLog.LogData(handle, kDirectionRead, buffer, *count);
        return result;
    }
    case HandleKind::kTunnel: {
        DWORD result = ReadTunnel(handle, buffer, count, timeoutMs);
        if (result == ERROR_SUCCESS) g_DataLog.LogData(handle, kDirectionRead, buffer, *count);
        return result;
    }
    case HandleKind::kNone:
        break;
    }
    return NoKindAnswer(HandleOp::kRead);
}

DWORD CConnectionManager::WriteData(KSHANDLE handle, const void* buffer, DWORD* count) {
    switch (KindOf(handle)) {
    case HandleKind::kTcp: {
        CTcpConnectionRef conn;
        DWORD result = FindTcpConnection(handle, &conn);
        if (result != ERROR_SUCCESS) return result;
        // Write reports only success or failure, so every failed write on a registered connection
        // reads as ERROR_FUNCTION_FAILED, while an unregistered handle gives ERROR_FILE_NOT_FOUND.
        if (!conn->Write(buffer, count)) return ERROR_FUNCTION_FAILED;
        // *count is read after the write, so the log gets the count as Write left it, not a copy
        // taken beforehand.
        g_DataLog.LogData(handle, kDirectionWritten, buffer, *count);
        return ERROR_SUCCESS;
    }
    case HandleKind::kTunnel: {
        DWORD result = WriteTunnel(handle, buffer, count);
        if (result == ERROR_SUCCESS) g_DataLog.LogData(handle, kDirectionWritten, buffer, *count);
        return result;
    }
    case HandleKind::kNone:
        break;
    }
    return NoKindAnswer(HandleOp::kWrite);
}

DWORD CConnectionManager::GetConnectionState(KSHANDLE handle, DWORD* state) {
    switch (KindOf(handle)) {
    case HandleKind::kTcp: {
        // Checked before the lookup: a null state gives ERROR_INVALID_PARAMETER even when no
        // connection has the handle.
        if (state == nullptr) return ERROR_INVALID_PARAMETER;
        CsGuard lock(m_csTcp);
        auto it = m_mapTcpConnections.find(handle);
        if (it == m_mapTcpConnections.end()) return ERROR_FILE_NOT_FOUND;
        *state = it->second->GetState();
        return ERROR_SUCCESS;
    }
    case HandleKind::kTunnel:
        if (state == nullptr) return ERROR_INVALID_PARAMETER;
        return TunnelState(handle, state);
    case HandleKind::kNone:
        break;
    }
    return NoKindAnswer(HandleOp::kState);
}

DWORD CConnectionManager::RegisterConnectionEventsCallback(KSHANDLE handle, DWORD mask, KsConnectionCallback callback,
                                                           DWORD context) {
    switch (KindOf(handle)) {
    case HandleKind::kTcp: {
        // A null callback is refused here, before the lookup, so this call cannot be used to
        // remove a registration.
        if (callback == nullptr) return ERROR_INVALID_PARAMETER;
        CTcpConnectionRef conn;
        DWORD result = FindTcpConnection(handle, &conn);
        if (result != ERROR_SUCCESS) return result;
        return conn->RegisterConnectionEventsCallback(mask, callback, context) ? ERROR_SUCCESS : ERROR_FUNCTION_FAILED;
    }
    case HandleKind::kTunnel:
        if (callback == nullptr) return ERROR_INVALID_PARAMETER;
        return RegisterTunnelCallback(handle, mask, callback, context);
    case HandleKind::kNone:
        break;
    }
    return NoKindAnswer(HandleOp::kRegisterCallback);
}

DWORD CConnectionManager::GetConnectionInfo(KSHANDLE handle, DWORD* localAddress, DWORD* localPort,
                                            DWORD* remoteAddress, DWORD* remotePort) {
    switch (KindOf(handle)) {
    case HandleKind::kTcp: {
        CTcpConnectionRef conn;
        DWORD result = FindTcpConnection(handle, &conn);
        if (result != ERROR_SUCCESS) return result;
        // The ports pass through unswapped. Port 443 in network order reads as 0xBB01 on a
        // little-endian machine, and the caller gets 0x0000BB01, since widening a WORD leaves the
        // upper half zero.
        WORD local = 0;
        WORD remote = 0;
        bool ok = conn->GetTcpConnectionInfo(localAddress, &local, remoteAddress, &remote);
        // Written even when the query failed, and the zero start means a query that filled nothing
        // in reports port 0. A handle not found has already returned, with the outputs untouched.
        if (localPort) *localPort = local;
        if (remotePort) *remotePort = remote;
        return ok ? ERROR_SUCCESS : ERROR_FUNCTION_FAILED;
    }
    case HandleKind::kTunnel:
        // Tunnels have no socket addresses, whoever owns them.
        if (localPort) *localPort = 0;
        if (remotePort) *remotePort = 0;
        // This operation's row holds ERROR_FUNCTION_FAILED, so a tunnel handle gets that code
        // without any lookup of its owner. The address outputs are left as they were.
        return UnownedTunnelAnswer(HandleOp::kConnectionInfo);
    case HandleKind::kNone:
        break;
    }
    return NoKindAnswer(HandleOp::kConnectionInfo);
}

// TLS exists on TCP connections only: any other handle answers false.
bool CConnectionManager::FindForTls(KSHANDLE handle, CTcpConnectionRef* conn) {
    // The kind is tested first, so a tunnel handle never reaches the TCP map. On false, conn is
    // still empty and must not be used.
    return KindOf(handle) == HandleKind::kTcp && FindTcpConnection(handle, conn) == ERROR_SUCCESS;
}

bool CConnectionManager::SslEnable(KSHANDLE handle, const SslParameters* params) {
    CTcpConnectionRef conn;
    if (!FindForTls(handle, &conn)) return false;
    // False can mean that the handle has no TCP connection or that the connection refused; the
    // caller cannot tell which from the result.
    return conn->SslEnable(params);
}

void CConnectionManager::SslDisable(KSHANDLE handle) {
    CTcpConnectionRef conn;
    // With no result to return, a handle without a TCP connection is passed over silently.
    if (!FindForTls(handle, &conn)) return;
    conn->SslDisable();
}

bool CConnectionManager::SslGetPeerCertificateCN(KSHANDLE handle, WCHAR* buffer, DWORD cchBuffer, DWORD* cbNeeded) {
    CTcpConnectionRef conn;
    // On this path neither buffer nor cbNeeded is written, so a caller that sizes its buffer from
    // cbNeeded must set it beforehand.
    if (!FindForTls(handle, &conn)) return false;
    return conn->SslGetPeerCertificateCN(buffer, cchBuffer, cbNeeded);
}

bool CConnectionManager::SslGetVersion(KSHANDLE handle, SslVersionInfo* info) {
    CTcpConnectionRef conn;
    // Here too info is left as the caller passed it.
    if (!FindForTls(handle, &conn)) return false;
    return conn->SslGetVersion(info);
}
