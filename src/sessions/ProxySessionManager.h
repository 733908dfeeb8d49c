// The library's picture of the user sessions, kept through the local
// session service's pipe: subscription, session table, event callbacks,
// enumeration and tokens.
#pragma once

#include "common/Locks.h"
#include "common/compat.h"
#include "mvksapi.h"
#include "pipe/SinglePipeClientEx.h"
#include "sessions/SessionInterfaces.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

class CProxySessionManager : public CSinglePipeClientEx, public ISessionLookup {
public:
    // Throws CValtException* like its pipe client.
    explicit CProxySessionManager(const wchar_t* pipeName);
    ~CProxySessionManager() override;

    DWORD Start() override;
    // Stops every thread; the object stays callable (answering errors) until deleted.
    void Shutdown();

    bool IsStarted() const;
    DWORD StartNotification();
    // 0, or ERROR_INVALID_PARAMETER for a null callback (never stored).
    DWORD RegisterEventNotification(DWORD mask, KsSessionCallback callback, void* context);
    void UnregisterEventNotification(KsSessionCallback callback);
    DWORD GetSessionInfo(const GUID* guid, SessionInfo* out) override;
    DWORD GetSessionInfo(const wchar_t* guidText, SessionInfo* out) override;
    BOOL EnumerateSessions(SessionInfo* buffer, DWORD* count);  // sets the last error
    DWORD GetSessionToken(DWORD sessionId, DWORD* token);
    DWORD GetSessionGuid(DWORD sessionId, DWORD kind, std::wstring* guidText) override;

    // Who hears of ended sessions; null (the default) for nobody.
    void SetSessionClosedListener(ISessionClosedListener* listener);

    // Lower-case GUID text without braces.
    static std::wstring GuidText(const GUID& guid);

    void Close(CConnection* connection) override;
    BOOL OnConnected() override;
    void OnConnectFailed(int failures) override;
    void OnNotification(const void* msg) override;

private:
    struct CallbackEntry {
        DWORD mask;
        void* context;
    };

    BOOL NotifyCallbacks(DWORD event, const SessionPayload* payload);
    // m_csSessions held: the session is known again (or ended by its own event).
    void NoLongerAwaited(const GUID& guid);
    // The end-of-list marker: sessions known before the pipe closed that the
    // replay left out ended while the service was away.
    void CloseUnreplayedSessions();
    void OnSessionConnected(DWORD event, const SessionPayload& payload);
    void OnSessionDisconnected(DWORD event, const SessionPayload& payload);

    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bListPending{false};
    // Private lock (recursive: callbacks may call back into the session exports).
    CriticalSection m_csSessions;
    std::list<SessionPayload> m_sessions;
    // Sessions known when the pipe last closed and not announced since.
    std::vector<GUID> m_awaitingReplay;
    // Keyed by the callback's address, so callbacks run in address order.
    std::map<uintptr_t, CallbackEntry> m_callbacks;
    std::atomic<bool> m_bDestroying{false};
    std::atomic<ISessionClosedListener*> m_pClosedListener{nullptr};
};
