// CConnectionManager: the registry itself, handles, lookups, shutdown and
// the physical-side bookkeeping of transit connections.
#include "connmgr/ConnectionManager.h"

#include "connmgr/TcpHandles.h"
#include "logging/Logger.h"
#include "tcp/TcpConnection.h"
#include "tunnels/TSConnMgr.h"

CConnectionManager::CConnectionManager() {
    m_hStopping.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_closeRun.manager = this;
}

bool CConnectionManager::PauseUnlessStopping(DWORD ms) {
    if (!m_hStopping) {
        Sleep(ms);
        return m_lClosing.load() == 0;
    }
    return WaitForSingleObject(m_hStopping.get(), ms) == WAIT_TIMEOUT;
}

CConnectionManager::~CConnectionManager() {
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
    WaitQueuedCloses();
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
    m_lClosing = 1;
    if (m_hStopping) SetEvent(m_hStopping.get());
    // Tunnel calls waiting on a service (a host's write, a relay's write, a
    // transit connect's pause) give up now, so nothing below waits for them.
    {
        CsGuard lock(m_csTunnels);
        for (auto& e : m_mapTunnelManagers) e.second->Shutdown();
    }
    m_transitThreads.JoinAll();
    StopRelays();
    StopTunnels();
    // TCP connections the host left open stay registered until the manager
    // is destroyed, after the calls in flight have left; host threads blocked
    // in them (an accept loop, a read without limit, a write the peer does
    // not drain, a handshake) are woken now, or those calls would never leave.
    CsGuard lock(m_csTcp);
    for (auto& entry : m_mapTcpConnections) entry.second->Stop();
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

