// CConnectionManager: what a relay has out on the completion port. Plain TCP
// connections take overlapped reads and writes: the connection counts what
// is out and waits for it before it goes, so the reference taken for the
// lookup ends with the call. A tunnel's manager posts when data came (an
// item made per wait, deleted when it runs; a record that goes posts it).
#include "connmgr/ConnectionManager.h"

#include "connmgr/HandleKinds.h"
#include "connmgr/TunnelManagerRef.h"
#include "tcp/TcpConnection.h"
#include "tunnels/TSConnMgr.h"

#include <map>
#include <new>

namespace {

// Held by the tunnel manager until it posts it; told to the relay by that
// post or by a cancel, whichever comes first. The post always comes (the
// data, the record's end or the manager's end) and frees it, maybe after
// the connection manager went: so the waits are the process's, by handle
// (tunnel handles are unique in the process). A cancel tells the relay
// itself, since the manager may be out of reach by then (a session's end
// takes it out of the table before its relays end).
struct ReadableWait;
SRWLOCK g_waitsLock = SRWLOCK_INIT;
std::map<KSHANDLE, ReadableWait*> g_waits;

// The relay to tell, once (null when it was told already).
IRelayIoDone* TakeWait(ReadableWait* wait);

struct ReadableWait final : PortItem {
    KSHANDLE handle = 0;
    IRelayIoDone* done = nullptr;  // under g_waitsLock; null once told
    void OnComplete(DWORD, DWORD) override {
        IRelayIoDone* const d = TakeWait(this);
        delete this;
        if (d) d->OnRelayIoDone(ERROR_SUCCESS, 0);
    }
};

IRelayIoDone* TakeWait(ReadableWait* wait) {
    SrwExclusiveGuard guard(&g_waitsLock);
    IRelayIoDone* const d = wait->done;
    wait->done = nullptr;
    auto it = g_waits.find(wait->handle);
    if (it != g_waits.end() && it->second == wait) g_waits.erase(it);
    return d;
}

}  // namespace

bool CConnectionManager::OwnRelayCalls::CarriedByPort(KSHANDLE handle) {
    if (KindOf(handle) != HandleKind::kTcp) return false;
    CTcpConnectionRef conn;
    return m_owner->FindTcpConnection(handle, &conn) == ERROR_SUCCESS && conn->CarriesRelayIo();
}

DWORD CConnectionManager::OwnRelayCalls::BeginRead(KSHANDLE handle, void* buffer, DWORD count, IRelayIoDone* done) {
    if (KindOf(handle) != HandleKind::kTcp) return ERROR_NOT_SUPPORTED;
    CTcpConnectionRef conn;
    const DWORD found = m_owner->FindTcpConnection(handle, &conn);
    if (found != ERROR_SUCCESS) return found;
    return conn->BeginRelayReceive(buffer, count, done);
}

DWORD CConnectionManager::OwnRelayCalls::BeginWrite(KSHANDLE handle, const void* buffer, DWORD count,
                                                    IRelayIoDone* done) {
    if (KindOf(handle) != HandleKind::kTcp) return ERROR_NOT_SUPPORTED;
    CTcpConnectionRef conn;
    const DWORD found = m_owner->FindTcpConnection(handle, &conn);
    if (found != ERROR_SUCCESS) return found;
    return conn->BeginRelaySend(buffer, count, done);
}

void CConnectionManager::OwnRelayCalls::CancelIo(KSHANDLE handle) {
    if (KindOf(handle) == HandleKind::kTunnel) {
        IRelayIoDone* done = nullptr;
        {
            SrwExclusiveGuard guard(&g_waitsLock);
            auto it = g_waits.find(handle);
            if (it == g_waits.end()) return;
            done = it->second->done;
            it->second->done = nullptr;
            g_waits.erase(it);
        }
        if (done) done->OnRelayIoDone(ERROR_OPERATION_ABORTED, 0);
        // A manager still in reach lets go of the wait now.
        CTunnelManagerRef manager;
        if (m_owner->FindTunnelManager(handle, &manager) == ERROR_SUCCESS) manager->CancelReadable(handle);
        return;
    }
    if (KindOf(handle) != HandleKind::kTcp) return;
    CTcpConnectionRef conn;
    if (m_owner->FindTcpConnection(handle, &conn) == ERROR_SUCCESS) conn->CancelRelayIo();
}

bool CConnectionManager::OwnRelayCalls::SignalsReadable(KSHANDLE handle) {
    if (KindOf(handle) != HandleKind::kTunnel) return false;
    CTunnelManagerRef manager;
    return m_owner->FindTunnelManager(handle, &manager) == ERROR_SUCCESS;
}

DWORD CConnectionManager::OwnRelayCalls::WhenReadable(KSHANDLE handle, IRelayIoDone* done) {
    if (KindOf(handle) != HandleKind::kTunnel) return ERROR_NOT_SUPPORTED;
    CTunnelManagerRef manager;
    if (m_owner->FindTunnelManager(handle, &manager) != ERROR_SUCCESS) return UnownedTunnelAnswer(HandleOp::kRead);
    ReadableWait* wait = new (std::nothrow) ReadableWait;
    if (wait == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    wait->handle = handle;
    wait->done = done;
    {
        SrwExclusiveGuard guard(&g_waitsLock);
        try {
            g_waits[handle] = wait;
        } catch (...) {
            delete wait;
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    const DWORD code = manager->NotifyReadable(handle, wait);
    if (code == ERROR_SUCCESS) return ERROR_SUCCESS;
    TakeWait(wait);
    delete wait;
    return code;
}
