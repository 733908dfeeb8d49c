// Placeholder until the TCP connection registry lands: nothing is open.
#include "connmgr/ConnectionManager.h"

CConnectionManager::CConnectionManager() = default;
CConnectionManager::~CConnectionManager() = default;

DWORD CConnectionManager::ConnectTo(const ProtocolParameter*, BOOL, DWORD, KSHANDLE* outHandle) {
    if (outHandle) *outHandle = 0;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD CConnectionManager::ListenFrom(const ProtocolParameter*, KSHANDLE* outHandle, BOOL) {
    if (outHandle) *outHandle = 0;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD CConnectionManager::Accept(KSHANDLE, DWORD, KSHANDLE* outHandle) {
    if (outHandle) *outHandle = 0;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD CConnectionManager::CloseConnection(KSHANDLE) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD CConnectionManager::ReadData(KSHANDLE, void*, DWORD*, DWORD) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD CConnectionManager::WriteData(KSHANDLE, const void*, DWORD*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD CConnectionManager::GetConnectionState(KSHANDLE, DWORD*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD CConnectionManager::RegisterConnectionEventsCallback(KSHANDLE, DWORD, KsConnectionCallback, DWORD) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD CConnectionManager::GetConnectionInfo(KSHANDLE, DWORD*, DWORD*, DWORD*, DWORD*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
bool CConnectionManager::SslEnable(KSHANDLE, const SslParameters*) { return false; }
void CConnectionManager::SslDisable(KSHANDLE) {}
bool CConnectionManager::SslGetPeerCertificateCN(KSHANDLE, WCHAR*, DWORD, DWORD*) { return false; }
bool CConnectionManager::SslGetVersion(KSHANDLE, SslVersionInfo*) { return false; }
void CConnectionManager::RememberPhysicalConnectionParameters(const wchar_t*, WORD, WORD) {}
void CConnectionManager::OnSessionClosed(const wchar_t*) {}
void CConnectionManager::Stop() {}
