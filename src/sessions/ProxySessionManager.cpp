#include "sessions/ProxySessionManager.h"

#include "common/GuidText.h"
#include "logging/Logger.h"
#include "sessions/SessionMessages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace sessionwire;

namespace {

const DWORD kEnumerateTimeoutMs = 10000;
const DWORD kTokenTimeoutMs = 30000;
// Consecutive failed attempts (one a second) that count as a lost service.
const int kConnectFailuresReported = 60;

// Copies a string field up to its terminator, never past the field, and
// always leaves the copy terminated.
template <size_t N>
void CopyField(WCHAR (&to)[N], const WCHAR (&from)[N]) {
    // With N = 4 and no terminator in from, i stops at 3: three characters are copied and the last
    // place takes the zero. Whatever to held beyond the terminator stays as it was.
    size_t i = 0;
    for (; i + 1 < N && from[i] != 0; ++i) to[i] = from[i];
    to[i] = 0;
}

}  // namespace

CProxySessionManager::CProxySessionManager(const wchar_t* pipeName)
    : CSinglePipeClientEx(pipeName, FALSE, -1, nullptr) {}

CProxySessionManager::~CProxySessionManager() {
    m_bDestroying = true;
    Stop();
}

DWORD CProxySessionManager::Start() { return CSinglePipeClientEx::Start(); }

void CProxySessionManager::Shutdown() {
    m_bDestroying = true;
    Stop();
}

bool CProxySessionManager::IsStarted() const {
    return m_bStarted;
}

std::wstring CProxySessionManager::GuidText(const GUID& g) {
    wchar_t text[guidtext::kTextUnits + 1];
    guidtext::Format(g, text);
    return text;
}

// ---- callbacks ----

DWORD CProxySessionManager::RegisterEventNotification(DWORD mask, KsSessionCallback callback, void* context) {
    // A null one would be called first of all, on the notification thread.
    if (callback == nullptr) return ERROR_INVALID_PARAMETER;
    CsGuard guard(m_csSessions);
    // One entry per address: registering a callback again replaces its mask and context.
    m_callbacks[reinterpret_cast<uintptr_t>(callback)] = CallbackEntry{mask, context};
    return ERROR_SUCCESS;
}

void CProxySessionManager::UnregisterEventNotification(KsSessionCallback callback) {
    // NotifyCallbacks holds this lock during its calls, so on another thread this waits for a
    // running round to end. A callback that removes itself gets through because the lock is
    // recursive.
    CsGuard guard(m_csSessions);
    m_callbacks.erase(reinterpret_cast<uintptr_t>(callback));
}

BOOL CProxySessionManager::NotifyCallbacks(DWORD event, const SessionPayload* payload) {
    // Nothing is delivered before the subscription. The result is TRUE only if at least one mask
    // shared a bit with the event.
    if (!IsStarted()) return FALSE;
    BOOL called = FALSE;
    CsGuard guard(m_csSessions);
    // A callback may register or unregister callbacks (itself included):
    // find the next entry afresh after each call instead of holding an iterator.
    for (auto it = m_callbacks.begin(); it != m_callbacks.end();) {
        // Copied out because the call below may erase this very entry.
        const uintptr_t address = it->first;
        const CallbackEntry entry = it->second;
        if (entry.mask & event) {
            reinterpret_cast<KsSessionCallback>(address)(event, payload, entry.context);
            called = TRUE;
        }
        // Finds the next higher address even if this one is gone. With callbacks at 10, 20 and 30,
        // if 10 unregisters 20, the search from 10 gives 30; one added at 5 meanwhile waits for
        // the next event.
        it = m_callbacks.upper_bound(address);
    }
    return called;
}

// ---- subscription and notifications ----

DWORD CProxySessionManager::StartNotification() {
    if (IsStarted()) return ERROR_SUCCESS;
    CsGuard guard(m_csSessions);
    if (IsStarted()) return ERROR_SUCCESS;
    // Stays set even when the send fails: the next connection subscribes.
    m_bStarted = true;
    m_bListPending = true;
    BYTE msg[kMessageSize];
    EncodeSubscribe(msg);
    return SendMessage(msg, FALSE);
}

BOOL CProxySessionManager::OnConnected() {
    CsGuard guard(m_csSessions);
    if (IsStarted()) {
        // A new connection knows nothing of the old subscription: ask for the replay again.
        m_bStarted = false;
        StartNotification();
    }
    return TRUE;
}

void CProxySessionManager::OnConnectFailed(int failures) {
    // Equality makes this one notice per run of failures: the 60th attempt raises it, the 61st
    // does not.
    if (failures == kConnectFailuresReported) NotifyCallbacks(SERVICE_CONNECTION_LOST, nullptr);
}

void CProxySessionManager::OnNotification(const void* msg) {
    // Also drops the 12-byte connection-failure notice, which has no Type.
    // The pipe client has checked that Length bytes arrived.
    const Notification n = DecodeNotification(msg, msg ? pipewire::ReadDword(msg, 0) : 0);
    if (n.kind == Notification::kEndOfList) {
        LogMessage(g_pLogger, LOG_DEBUG, L"Marker of end of sessions list received.");
        m_bListPending = false;
        CloseUnreplayedSessions();
        return;
    }
    if (n.kind != Notification::kSessionEvent) return;

    const DWORD event = n.event;
    SessionPayload payload;
    memcpy(&payload, n.payload, sizeof(payload));
    switch (event) {
        case USER_CONNECT:
        case USER_CONNECT_RDP:
            OnSessionConnected(event, payload);
            break;
        case USER_DISCONNECT:
        case USER_DISCONNECT_RDP:
            OnSessionDisconnected(event, payload);
            break;
        default:
            break;
    }
}

void CProxySessionManager::OnSessionConnected(DWORD event, const SessionPayload& payload) {
    NotifyCallbacks(event, &payload);
    const wchar_t* name = event == USER_CONNECT ? L"USER_CONNECT" : L"USER_CONNECT_RDP";
    if (m_bListPending)
        LogMessage(g_pLogger, LOG_DEBUG, L"iEvent=%s (end of sessions list marker not yet received.) fire API callback.", name);
    else
        LogMessage(g_pLogger, LOG_DEBUG, L"iEvent=%s. fire API callback.", name);
    LogMessage(g_pLogger, LOG_DEBUG, L"iEvent=%s. Remember firt sent event.", name);
    // The session enters the table after its callbacks: during them it is not known yet.
    CsGuard guard(m_csSessions);
    m_sessions.push_back(payload);
    NoLongerAwaited(payload.SessionGuid);
}

void CProxySessionManager::OnSessionDisconnected(DWORD event, const SessionPayload& payload) {
    LogMessage(g_pLogger, LOG_INFO, L"iEvent=%s", L"USER_DISCONNECT");
    const std::wstring text = GuidText(payload.SessionGuid);
    LogMessage(g_pLogger, LOG_INFO, L"CProxySessionManager::OnNotification: Search for sessionInfo of session %s (sessionId: %u)...",
               text.c_str(), payload.SessionId);
    bool found = false;
    {
        CsGuard guard(m_csSessions);
        // Done whether or not the table has the session, so that the end-of-list marker does not
        // report the same ending to the listener a second time.
        NoLongerAwaited(payload.SessionGuid);
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            // The whole payload must match the stored one, not just the GUID. Without a match no
            // callback runs, but the listener below is still told.
            if (memcmp(&*it, &payload, sizeof(payload)) != 0) continue;
            LogMessage(g_pLogger, LOG_INFO,
                       L"CProxySessionManager::OnNotification: Search for sessionInfo of session %s (sessionId: %u)...FOUND (removed from map).",
                       text.c_str(), payload.SessionId);
            // Removed before the callbacks, so lookups made from them no longer find the session.
            // The iterator is dead from here on, hence the break.
            m_sessions.erase(it);
            found = true;
            NotifyCallbacks(event, &payload);
            break;
        }
    }
    if (!found)
        LogMessage(g_pLogger, LOG_INFO, L"CProxySessionManager::OnNotification: Search for sessionInfo of session %s (sessionId: %u)...NOT FOUND.",
                   text.c_str(), payload.SessionId);
    // The lock is released by now, so the listener can take its own locks. Loading the pointer
    // once makes the test and the call use the same listener.
    if (ISessionClosedListener* listener = m_pClosedListener.load()) {
        LogMessage(g_pLogger, LOG_INFO, L"CProxySessionManager::OnNotification: Close session %s...", text.c_str());
        listener->OnSessionClosed(text.c_str());
    } else {
        LogMessage(g_pLogger, LOG_INFO, L"CProxySessionManager::OnNotification: Global ConnectionManager not found.");
    }
}

void CProxySessionManager::NoLongerAwaited(const GUID& guid) {
    for (auto it = m_awaitingReplay.begin(); it != m_awaitingReplay.end();) {
        if (memcmp(&*it, &guid, sizeof(GUID)) == 0)
            it = m_awaitingReplay.erase(it);
        else
            ++it;
    }
}

void CProxySessionManager::CloseUnreplayedSessions() {
    std::vector<GUID> ended;
    {
        CsGuard guard(m_csSessions);
        // Taking the whole list empties it, so a second marker reports nothing. If A and B were
        // known at the close and the replay named only A, B is left here. Callbacks are not
        // called, since Close already sent them USER_DISCONNECT.
        ended.swap(m_awaitingReplay);
    }
    ISessionClosedListener* listener = m_pClosedListener.load();
    for (const GUID& guid : ended) {
        const std::wstring text = GuidText(guid);
        LogMessage(g_pLogger, LOG_INFO,
                   L"CProxySessionManager::OnNotification: session %s is not in the replay: it ended while the service "
                   L"was away.",
                   text.c_str());
        // Its tunnel manager would otherwise retry a pipe that is gone for good.
        if (listener) listener->OnSessionClosed(text.c_str());
    }
}

void CProxySessionManager::SetSessionClosedListener(ISessionClosedListener* listener) {
    // Does not wait for a call in progress: a notification that has already loaded the old
    // listener may still use it, so that object must outlive the call.
    m_pClosedListener.store(listener);
}

void CProxySessionManager::Close(CConnection* connection) {
    CSinglePipeClientEx::Close(connection);
    if (!m_bDestroying) NotifyCallbacks(SERVICE_CONNECTION_LOST, nullptr);
    CsGuard guard(m_csSessions);
    LogMessage(g_pLogger, LOG_DEBUG, L"CProxySessionManager::Close: Send USER DISCONNECT for all sessions");
    while (!m_sessions.empty()) {
        const SessionPayload payload = m_sessions.front();
        // Told apart at the next replay's end: still there, or ended meanwhile.
        try {
            NoLongerAwaited(payload.SessionGuid);
            m_awaitingReplay.push_back(payload.SessionGuid);
        } catch (...) {
        }
        LogMessage(g_pLogger, LOG_DEBUG, L"Send force USER_DISCONNECT for ses %i.", payload.SessionId);
        NotifyCallbacks(USER_DISCONNECT, &payload);
        m_sessions.pop_front();
    }
}

// ---- lookups ----

DWORD CProxySessionManager::GetSessionInfo(const GUID* guid, SessionInfo* out) {
    // out is written only when a session matches; on an error it keeps its old contents.
    if (guid == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
    CsGuard guard(m_csSessions);
    for (const SessionPayload& s : m_sessions) {
        if (memcmp(&s.SessionGuid, guid, sizeof(GUID)) != 0) continue;
        out->Tag = s.Tag;
        CopyField(out->UserName, s.UserName);
        CopyField(out->ComputerName, s.ComputerName);
        out->SessionId = s.SessionId;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD CProxySessionManager::GetSessionInfo(const wchar_t* guidText, SessionInfo* out) {
    if (guidText == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
    // Malformed text leaves the GUID zero, which no session carries.
    GUID guid = {};
    guidtext::Parse(guidText, static_cast<size_t>(-1), &guid);
    return GetSessionInfo(&guid, out);
}

DWORD CProxySessionManager::GetSessionGuid(DWORD sessionId, DWORD kind, std::wstring* guidText) {
    if (guidText == nullptr) return ERROR_INVALID_PARAMETER;
    CsGuard guard(m_csSessions);
    for (const SessionPayload& s : m_sessions) {
        // Both id and kind must match; the first match in order of arrival wins.
        if (s.SessionId == sessionId && s.Kind == kind) {
            *guidText = GuidText(s.SessionGuid);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// ---- requests to the service ----

BOOL CProxySessionManager::EnumerateSessions(SessionInfo* buffer, DWORD* count) {
    // On entry count is the room in buffer, on return the number of sessions available. With room
    // for 2 and 5 available, 2 are copied, count becomes 5 and the result is TRUE. A null buffer
    // or a count of 0 just asks for the number.
    if (count == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE msg[kMessageSize];
    EncodeEnumerate(msg);
    void* reply = nullptr;
    // The return code is not used: whether a reply came back decides, and its absence becomes
    // ERROR_NOT_READY.
    Transact(msg, &reply, kEnumerateTimeoutMs, FALSE);
    if (reply == nullptr) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    // The reply's Length is the number of bytes that arrived (the pipe client checked it).
    EnumReply r;
    if (!DecodeEnumReply(reply, pipewire::ReadDword(reply, 0), &r)) {
        // Freed before the last error is set, so that freeing cannot overwrite it.
        FreeReply(reply);
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // A reply that announces more records than it carries describes only those it carries.
    const DWORD available = r.Available();
    // The records lie inside the reply, so they are copied before it is freed.
    if (buffer != nullptr && *count != 0) CopyEnumRecords(r, buffer, *count);
    *count = available;
    FreeReply(reply);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD CProxySessionManager::GetSessionToken(DWORD sessionId, DWORD* token) {
    if (token == nullptr || sessionId == 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
    BYTE msg[kMessageSize];
    EncodeTokenRequest(msg, GetCurrentProcessId(), GetCurrentThreadId(), sessionId);
    void* reply = nullptr;
    const DWORD result = Transact(msg, &reply, kTokenTimeoutMs, FALSE);
    if (reply == nullptr) {
        LogMessage(g_pLogger, LOG_WARNING, L"CProxySessionManager::GetSessionToken: request timeout.");
        return ERROR_NOT_READY;
    }
    TokenReply r;
    if (!DecodeTokenReply(reply, pipewire::ReadDword(reply, 0), &r)) {
        FreeReply(reply);
        return ERROR_INVALID_DATA;
    }
    *token = r.token;
    FreeReply(reply);
    // A failure of the exchange takes precedence over the service's own code. The token has been
    // written in either case, so it counts only when the result is 0.
    return result != ERROR_SUCCESS ? result : r.result;
}
