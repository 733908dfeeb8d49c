// CConnectionManager: the registry itself, handles, lookups, shutdown and
// the physical-side bookkeeping of transit connections.
#include "connmgr/ConnectionManager.h"

#include "connmgr/TcpHandles.h"
#include "logging/Logger.h"
#include "tcp/TcpConnection.h"

CConnectionManager::CConnectionManager() = default;

CConnectionManager::~CConnectionManager() {
    // Stop sets m_lClosing first, so a CloseConnection call that begins after that returns before
    // it reaches the map emptied below.
    Stop();
    // Connections the caller left open go now, while the logger they write to
    // still exists.
    std::map<KSHANDLE, CTcpConnection*> remaining;
    {
        CsGuard lock(m_csTcp);
        remaining.swap(m_mapTcpConnections);
    }
    for (auto& entry : remaining) {
        entry.second->Retire();
        delete entry.second;
    }
    // A destruction thread started by CloseTcp finishes in DestroyRetired, which locks m_csTcp and
    // edits m_setHandlesHeld, so it must end before those members go.
    m_destructionThreads.JoinAll();
}

DWORD CConnectionManager::FindTcpConnection(KSHANDLE handle, CTcpConnectionRef* out) {
    CsGuard lock(m_csTcp);
    auto it = m_mapTcpConnections.find(handle);
    if (it == m_mapTcpConnections.end()) return ERROR_FILE_NOT_FOUND;
    // The reference is taken before m_csTcp is left, so CloseTcp cannot take the entry out between
    // the lookup and the AddRef. AcceptTcp calls this with m_csTcp already held, so the lock must
    // stay one its owner can enter again.
    out->Attach(it->second);
    return ERROR_SUCCESS;
}

KSHANDLE CConnectionManager::TakeTcpHandle() {
    // A number stays taken while a connection bears it, even outside the map. The caller must
    // record the new handle before leaving m_csTcp, or a second call could pick it too.
    return NextTcpHandle(&m_nHandleCounter, [this](KSHANDLE h) {
        return m_mapTcpConnections.count(h) != 0 || m_setHandlesHeld.count(h) != 0;
    });
}

void CConnectionManager::Stop() {
    InterlockedExchange(&m_lClosing, 1);
    // TCP connections stay until they are closed or the manager is destroyed.
    StopRelays();
    StopTunnels();
}

void CConnectionManager::RememberPhysicalConnectionParameters(const wchar_t* guidText, WORD port, WORD transitPort) {
    // A zero port keeps the value remembered earlier. Both ports are stored even if the session
    // lookup below fails.
    if (port != 0) m_wBaseProductPort = port;
    if (transitPort != 0) m_dwListenPortForTransitConnection = transitPort;
    ISessionLookup* sessions = m_pSessions.load();
    if (guidText == nullptr || sessions == nullptr) return;
    SessionInfo info = {};
    if (sessions->GetSessionInfo(guidText, &info) != ERROR_SUCCESS) {
        LogMessage(g_pLogger, LOG_INFO,
                   L"CConnectionManager::RememberPhysicalConnectionParameters: Can't find session ID for physical side "
                   L"GUID %s.",
                   guidText);
        return;
    }
    CsGuard lock(m_csPhysical);
    LogMessage(g_pLogger, LOG_INFO,
               L"CConnectionManager::RememberPhysicalConnectionParameters: Remember physical side GUID %s for session %u.",
               guidText, info.SessionId);
    m_mapPhysicalGuids[info.SessionId] = guidText;
}

