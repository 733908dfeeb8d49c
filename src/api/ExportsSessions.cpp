// Session exports. KsCleanUp may have shut the session manager down while a
// call is in flight: its pointer is read once and a null one means "gone".
#include "api/CallFrame.h"
#include "logging/Logger.h"
#include "mvksapi.h"
#include "sessions/ProxySessionManager.h"

namespace {

// Call it only with an entered CallFrame alive. ReleaseProcessObjects clears g_pSessMgr early but
// deletes the object after the counted calls have left, so a pointer read here stays valid until
// the frame ends. Reading the global twice could pass the test and then return null.
CProxySessionManager* SessionManager() {
    CProxySessionManager* manager = g_pSessMgr;
    if (manager == nullptr) SetLastError(ERROR_DLL_INIT_FAILED);
    return manager;
}

}  // namespace

extern "C" BOOL WINAPI KsEnumerateSessions(SessionInfo* pSessions, DWORD* pdwCount) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    CProxySessionManager* manager = SessionManager();
    // EnumerateSessions gives a BOOL, not a code, so it is returned without ReportCode.
    return manager ? manager->EnumerateSessions(pSessions, pdwCount) : FALSE;
}

extern "C" BOOL WINAPI KsGetSessionInfoW(const GUID* pGuid, SessionInfo* pInfo) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    CProxySessionManager* manager = SessionManager();
    return manager ? ReportCode(manager->GetSessionInfo(pGuid, pInfo)) : FALSE;
}

extern "C" void WINAPI KsRegisterEventNotification(DWORD dwEventMask, KsSessionCallback pfnCallback, void* pContext) {
    CallFrame frame;
    if (!frame.Entered()) {
        // Saved first, because logging may change the last error that the frame has just set.
        DWORD code = GetLastError();
        LogMessage(g_pLogger, LOG_ERROR, L"KsRegisterEventNotification:  calling error: 0x%x.", code);
        SetLastError(code);
        return;
    }
    CProxySessionManager* manager = SessionManager();
    if (manager == nullptr) return;
    // The last error is left alone on success, as it always was.
    DWORD code = manager->RegisterEventNotification(dwEventMask, pfnCallback, pContext);
    if (code != ERROR_SUCCESS) SetLastError(code);
}

// Only the callback is passed on; the mask and context play no part in choosing what is removed.
extern "C" void WINAPI KsUnregisterEventNotification(DWORD, KsSessionCallback pfnCallback, void*) {
    CallFrame frame;
    if (!frame.Entered()) return;
    if (CProxySessionManager* manager = SessionManager()) manager->UnregisterEventNotification(pfnCallback);
}

extern "C" BOOL WINAPI KsStartNotification(void) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    CProxySessionManager* manager = SessionManager();
    if (manager == nullptr) return FALSE;
    // A repeated start succeeds without touching the last error, while a first successful one sets
    // it to zero.
    if (manager->IsStarted()) return TRUE;
    return ReportCode(manager->StartNotification());
}

extern "C" HANDLE WINAPI KsGetSessionToken(DWORD dwSessionId) {
    CallFrame frame;
    if (!frame.Entered()) return nullptr;
    CProxySessionManager* manager = SessionManager();
    if (manager == nullptr) return nullptr;
    DWORD token = 0;
    SetLastError(manager->GetSessionToken(dwSessionId, &token));
    // Widened through ULONG_PTR, so the 32-bit value is zero-extended: 0x80000000 does not become
    // a sign-extended handle in a 64-bit process.
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(token));
}
