// CConnectionManager: bandwidth limits. The library shapes nothing itself:
// a tunnel manager carries each limit to the service, which enforces it.
#include "connmgr/ConnectionManager.h"

#include "connmgr/TunnelManagerRef.h"
#include "tunnels/TSConnMgr.h"

DWORD CConnectionManager::SetBandwidthLimit(DWORD selector, DWORD limit) {
    CsGuard lock(m_csTunnels);
    // Nothing to carry the limit: a failure, whatever the limit.
    DWORD result = ERROR_NOT_CONNECTED;
    // In GUID-text order; the first that can send it is the one.
    for (auto& e : m_mapTunnelManagers) {
        result = e.second->SetBandwidthLimit(selector, limit);
        if (result == ERROR_SUCCESS) return ERROR_SUCCESS;
    }
    return result;
}

DWORD CConnectionManager::SetBandwidthLimitPerSession(KSHANDLE handle, DWORD limit) {
    CsGuard lock(m_csTunnels);
    // A TCP handle, or one of neither kind, is owned by no tunnel manager.
    CTunnelManagerRef manager;
    if (FindTunnelManager(handle, &manager) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    return manager->SetConnectionBandwidthLimit(handle, limit);
}
