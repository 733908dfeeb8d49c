// CConnectionManager: the tunnel arm of every operation. One tunnel manager
// per session GUID text; each operation on a tunnel handle finds the manager
// that owns it and holds it for the call.
#include "connmgr/ConnectionManager.h"

#include "connmgr/HandleKinds.h"
#include "connmgr/TunnelManagerRef.h"
#include "logging/Logger.h"
#include "tunnels/TSConnMgr.h"

#include <rpc.h>

#include <new>
#include <vector>

namespace {

// Slept after every attempt that may be repeated, the last one included.
const DWORD kConnectRetryPauseMs = 1000;

}  // namespace

void CConnectionManager::SetTunnelLimits(const TunnelLimits& limits) {
    // GetTunnelManager reads the limits under the same lock when it makes a manager, so it sees
    // either the old set or the new one whole.
    CsGuard lock(m_csTunnels);
    m_tunnelLimits = limits;
}

std::set<std::wstring> CConnectionManager::TunnelManagerNames() {
    std::set<std::wstring> names;
    CsGuard lock(m_csTunnels);
    for (auto& e : m_mapTunnelManagers) names.insert(e.first);
    return names;
}

CConnectionManager::TunnelManagerMap::iterator CConnectionManager::FindTunnelOwner(KSHANDLE handle) {
    for (auto it = m_mapTunnelManagers.begin(); it != m_mapTunnelManagers.end(); ++it) {
        if (it->second->OwnsHandle(handle)) return it;
    }
    return m_mapTunnelManagers.end();
}

DWORD CConnectionManager::FindTunnelManager(KSHANDLE handle, CTunnelManagerRef* out) {
    CsGuard lock(m_csTunnels);
    auto it = FindTunnelOwner(handle);
    if (it == m_mapTunnelManagers.end()) return ERROR_FILE_NOT_FOUND;
    out->Attach(it->second);
    return ERROR_SUCCESS;
}

DWORD CConnectionManager::GetTunnelManager(const wchar_t* guidText, CTunnelManagerRef* out) {
    {
        CsGuard lock(m_csTunnels);
        auto it = m_mapTunnelManagers.find(guidText);
        if (it != m_mapTunnelManagers.end()) {
            out->Attach(it->second);
            return ERROR_SUCCESS;
        }
    }
    // Made and started without the lock: its first pipe connect is no lookup.
    CTSConnMgr* manager = nullptr;
    TunnelLimits limits;
    {
        CsGuard lock(m_csTunnels);
        limits = m_tunnelLimits;
    }
    DWORD made = CTSConnMgr::Create(guidText, limits, &manager);
    if (made != ERROR_SUCCESS) return made;
    CTSConnMgr* spare = nullptr;
    {
        CsGuard lock(m_csTunnels);
        auto it = m_mapTunnelManagers.find(guidText);
        if (it != m_mapTunnelManagers.end()) {
            // Another call made one meanwhile: that one is the session's.
            spare = manager;
            out->Attach(it->second);
        } else if (m_lClosing.load() != 0) {
            // Stop has emptied the map: nothing may join it any more.
            spare = manager;
            made = ERROR_NOT_CONNECTED;
        } else {
            try {
                m_mapTunnelManagers[guidText] = manager;
            } catch (...) {
                spare = manager;
                made = ERROR_NOT_ENOUGH_MEMORY;
            }
            if (made == ERROR_SUCCESS) out->Attach(manager);
        }
    }
    delete spare;
    return made;
}

bool CConnectionManager::RemoveIfUnused(const wchar_t* guidText, CTSConnMgr* manager) {
    CsGuard lock(m_csTunnels);
    auto it = m_mapTunnelManagers.find(guidText);
    if (it == m_mapTunnelManagers.end() || it->second != manager) return false;
    // References are taken under this lock only: the map's and the caller's
    // mean that no other call is inside, and it carries no handle.
    if (!manager->Unused(2)) return false;
    m_mapTunnelManagers.erase(it);
    return true;
}

unsigned __stdcall CConnectionManager::TunnelDestructionThread(void* arg) {
    CTSConnMgr* manager = static_cast<CTSConnMgr*>(arg);
    manager->Retire();
    delete manager;
    return 0;
}

void CConnectionManager::RetireTunnelManager(CTSConnMgr* manager) {
    // Writes waiting for a service that takes nothing give up at once.
    manager->Shutdown();
    // Wakes every Read and Accept waiting inside it and queues the closed events.
    manager->CloseAll();
    // Not on the caller's thread: it may be the manager's own event thread (a
    // callback whose connect failed), which the destruction waits for.
    if (m_destructionThreads.Spawn(TunnelDestructionThread, manager) != ERROR_SUCCESS) {
        manager->Retire();
        delete manager;
    }
}

DWORD CConnectionManager::ConnectTunnel(const ProtocolParameter* param, BOOL bAsync, DWORD dwAttempts,
                                        KSHANDLE* outHandle) {
    // The lookup lock is left before the first attempt: a call waits only for
    // its own session's service, never for another session's.
    CTunnelManagerRef manager;
    DWORD result = GetTunnelManager(param->szAddress, &manager);
    if (result != ERROR_SUCCESS) return result;
    const DWORD attempts = (bAsync || dwAttempts == 0) ? 1 : dwAttempts;
    for (DWORD i = 0; i < attempts; ++i) {
        result = manager->Connect(param->dwPort, outHandle, bAsync);
        if (result == ERROR_SUCCESS || result == ERROR_NOT_CONNECTED) break;
        // KsCleanUp cuts the pause short and ends the attempts.
        if (!PauseUnlessStopping(kConnectRetryPauseMs)) break;
    }
    if (*outHandle == 0) {
        // A manager that carries nothing and serves no other call goes, as
        // one made for this call; one that carries other connections, or
        // serves another call, stays: one failed connect ends nothing else.
        CTSConnMgr* unused = manager.get();
        if (RemoveIfUnused(param->szAddress, unused)) {
            manager.reset();
            RetireTunnelManager(unused);
        }
        return result != ERROR_SUCCESS ? result : ERROR_NOT_CONNECTED;
    }
    RememberPhysicalConnectionParameters(param->szAddress, 0, 0);
    return ERROR_SUCCESS;
}

DWORD CConnectionManager::ListenTunnel(const ProtocolParameter* param, KSHANDLE* outHandle, BOOL bTransit) {
    CTunnelManagerRef manager;
    DWORD result = GetTunnelManager(param->szAddress, &manager);
    if (result != ERROR_SUCCESS) return result;
    return manager->Listen(param->dwPort, outHandle, bTransit);
}

DWORD CConnectionManager::AcceptTunnel(KSHANDLE listenHandle, DWORD timeoutMs, KSHANDLE* outHandle) {
    CTunnelManagerRef manager;
    if (FindTunnelManager(listenHandle, &manager) != ERROR_SUCCESS) return UnownedTunnelAnswer(HandleOp::kAccept);
    // Only the counted reference is held while this waits, not m_csTunnels, so a long timeout does
    // not hold up other tunnels.
    return manager->Accept(listenHandle, timeoutMs, outHandle);
}

DWORD CConnectionManager::CloseTunnel(KSHANDLE handle) {
    CTunnelManagerRef manager;
    if (FindTunnelManager(handle, &manager) != ERROR_SUCCESS) return UnownedTunnelAnswer(HandleOp::kClose);
    return manager->Close(handle);
}

DWORD CConnectionManager::ReadTunnel(KSHANDLE handle, void* buffer, DWORD* count, DWORD timeoutMs) {
    CTunnelManagerRef manager;
    if (FindTunnelManager(handle, &manager) != ERROR_SUCCESS) return UnownedTunnelAnswer(HandleOp::kRead);
    return manager->Read(handle, buffer, count, timeoutMs);
}

DWORD CConnectionManager::WriteTunnel(KSHANDLE handle, const void* buffer, DWORD* count) {
    CTunnelManagerRef manager;
    if (FindTunnelManager(handle, &manager) != ERROR_SUCCESS) {
        // A caller that looks only at the count then sees that nothing was written.
        if (count) *count = 0;
        return UnownedTunnelAnswer(HandleOp::kWrite);
    }
    return manager->Write(handle, buffer, count);
}

DWORD CConnectionManager::TunnelState(KSHANDLE handle, DWORD* state) {
    CTunnelManagerRef manager;
    if (FindTunnelManager(handle, &manager) != ERROR_SUCCESS) return UnownedTunnelAnswer(HandleOp::kState);
    return manager->GetState(handle, state);
}

DWORD CConnectionManager::RegisterTunnelCallback(KSHANDLE handle, DWORD mask, KsConnectionCallback callback,
                                                 DWORD context) {
    CTunnelManagerRef manager;
    if (FindTunnelManager(handle, &manager) != ERROR_SUCCESS)
        return UnownedTunnelAnswer(HandleOp::kRegisterCallback);
    return manager->RegisterConnectionEventsCallback(handle, mask, callback, context);
}

DWORD CConnectionManager::GetTsSessionInfo(KSHANDLE handle, SessionInfo* info, std::wstring* guidText) {
    std::wstring text;
    {
        CsGuard lock(m_csTunnels);
        auto it = FindTunnelOwner(handle);
        if (it == m_mapTunnelManagers.end()) return ERROR_FILE_NOT_FOUND;
        text = it->first;
    }
    ISessionLookup* sessions = m_pSessions.load();
    if (sessions == nullptr) return ERROR_NOT_READY;
    // Text that is not a GUID finds no session (it parses as the zero GUID).
    DWORD result = sessions->GetSessionInfo(text.c_str(), info);
    if (result == ERROR_SUCCESS && guidText) *guidText = text;
    return result;
}

// Forgets the session's GUID, takes its manager out of the map, ends the relays that use its
// handles, and retires the manager last.
void CConnectionManager::OnSessionClosed(const wchar_t* guidText) {
    LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::OnSessionClosed: Session name: %s..", guidText);
    if (guidText == nullptr) return;
    {
        CsGuard lock(m_csPhysical);
        bool removed = false;
        for (auto it = m_mapPhysicalGuids.begin(); it != m_mapPhysicalGuids.end(); ++it) {
            if (_wcsicmp(it->second.c_str(), guidText) != 0) continue;
            LogMessage(g_pLogger, LOG_INFO,
                       L"CConnectionManager::OnSessionClosed: Session name: %s... SessionId = %u... remove connection "
                       L"from map.",
                       guidText, it->first);
            // The erase makes the iterator invalid, so the loop has to stop here; one entry at
            // most is removed per call.
            m_mapPhysicalGuids.erase(it);
            removed = true;
            break;
        }
        if (!removed)
            LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::OnSessionClosed: Session name: %s... no connections found.",
                       guidText);
    }
    CTSConnMgr* manager = nullptr;
    {
        CsGuard lock(m_csTunnels);
        auto it = m_mapTunnelManagers.find(guidText);
        if (it != m_mapTunnelManagers.end()) {
            manager = it->second;
            // From here the manager belongs to this call alone. A second close of the same session
            // finds none and returns below.
            m_mapTunnelManagers.erase(it);
        }
    }
    if (manager == nullptr) {
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CConnectionManager::OnSessionClosed: Session name: %s... Connection manager was not found. Can't "
                   L"close all connections...",
                   guidText);
        return;
    }
    std::set<KSHANDLE> handles;
    // Collected before the manager is retired, since these handles are the only way to find the
    // relays that use it.
    manager->GetHandles(&handles);
    LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::OnSessionClosed: Session name: %s... list of connections CNT: %u...",
               guidText, static_cast<unsigned>(handles.size()));
    // Must come before the manager is retired, which may destroy it at any time. A relay that now
    // closes its handle in this session finds no owner for it, and CloseAll ends that handle
    // afterwards.
    EndRelaysOfSession(guidText, handles);
    LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::OnSessionClosed: Session name: %s... Close all connections...",
               guidText);
    RetireTunnelManager(manager);
}

void CConnectionManager::StopTunnels() {
    std::vector<CTSConnMgr*> managers;
    {
        CsGuard lock(m_csTunnels);
        for (auto& e : m_mapTunnelManagers) managers.push_back(e.second);
        m_mapTunnelManagers.clear();
    }
    // Runs without the lock, because calls still inside a manager may need it to finish.
    for (CTSConnMgr* manager : managers) RetireTunnelManager(manager);
    // Gone when Stop returns: the logger they write to goes next.
    m_destructionThreads.JoinAll();
}
