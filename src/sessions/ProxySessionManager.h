// The library's picture of the user sessions, kept through the local
// session service's pipe.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"

#include <string>

class CProxySessionManager {
public:
    explicit CProxySessionManager(const wchar_t* pipeName);
    ~CProxySessionManager();
    CProxySessionManager(const CProxySessionManager&) = delete;
    CProxySessionManager& operator=(const CProxySessionManager&) = delete;

    DWORD Start();
    // Stops every thread; the object stays callable (answering errors) until deleted.
    void Shutdown();

    bool IsStarted() const;
    DWORD StartNotification();
    void RegisterEventNotification(DWORD mask, KsSessionCallback callback, void* context);
    void UnregisterEventNotification(KsSessionCallback callback);
    DWORD GetSessionInfo(const GUID* guid, SessionInfo* out);
    DWORD GetSessionInfo(const wchar_t* guidText, SessionInfo* out);
    BOOL EnumerateSessions(SessionInfo* buffer, DWORD* count);  // sets the last error
    DWORD GetSessionToken(DWORD sessionId, DWORD* token);
    DWORD GetSessionGuid(DWORD sessionId, DWORD kind, std::wstring* guidText);
};
