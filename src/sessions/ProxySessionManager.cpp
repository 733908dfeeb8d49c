// Placeholder until the session pipe client lands: knows no sessions.
#include "sessions/ProxySessionManager.h"

CProxySessionManager::CProxySessionManager(const wchar_t*) {}
CProxySessionManager::~CProxySessionManager() = default;
DWORD CProxySessionManager::Start() { return ERROR_SUCCESS; }
void CProxySessionManager::Shutdown() {}
bool CProxySessionManager::IsStarted() const { return false; }
DWORD CProxySessionManager::StartNotification() { return ERROR_CALL_NOT_IMPLEMENTED; }
void CProxySessionManager::RegisterEventNotification(DWORD, KsSessionCallback, void*) {}
void CProxySessionManager::UnregisterEventNotification(KsSessionCallback) {}
DWORD CProxySessionManager::GetSessionInfo(const GUID*, SessionInfo*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD CProxySessionManager::GetSessionInfo(const wchar_t*, SessionInfo*) { return ERROR_CALL_NOT_IMPLEMENTED; }
BOOL CProxySessionManager::EnumerateSessions(SessionInfo*, DWORD*) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
DWORD CProxySessionManager::GetSessionToken(DWORD, DWORD* token) {
    if (token) *token = 0;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD CProxySessionManager::GetSessionGuid(DWORD, DWORD, std::wstring*) { return ERROR_FILE_NOT_FOUND; }
