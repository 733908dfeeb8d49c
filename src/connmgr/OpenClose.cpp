// CConnectionManager: connect, listen, accept and close.
#include "connmgr/ConnectionManager.h"

#include "common/GuidText.h"
#include "connmgr/HandleKinds.h"
#include "datadump/DataLog.h"
#include "logging/Logger.h"
#include "tcp/TcpConnection.h"

#include <cwchar>
#include <new>
#include <vector>

namespace {

// Close could not queue the connection's destruction, and runs on one of its callbacks.
const DWORD kDestructionThreadFailed = 14109;

// The host fills the record: its text counts only when it ends within its
// field, and nothing past the field is read to find out.
bool AddressEndsInField(const ProtocolParameter* param) {
    return wmemchr(param->szAddress, L'\0', sizeof(param->szAddress) / sizeof(param->szAddress[0])) != nullptr;
}

// A failure with no reason recorded must still read as a failure.
DWORD FailureCode(DWORD lastError) { return lastError != ERROR_SUCCESS ? lastError : ERROR_FUNCTION_FAILED; }

// The record is the caller's memory (and transit builds its own): its text
// becomes a pipe name, so it is checked here, whatever made the record.
bool IsSessionText(const ProtocolParameter* param) {
    return guidtext::IsText(param->szAddress, sizeof(param->szAddress) / sizeof(param->szAddress[0]));
}

}  // namespace

DWORD CConnectionManager::OpenTcp(const ProtocolParameter* param, BOOL bAsync, DWORD dwAttempts, bool listen,
                                  KSHANDLE* outHandle, const std::string& dialledName) {
    CsGuard lock(m_csTcp);
    KSHANDLE handle = TakeTcpHandle();
    *outHandle = handle;
    CTcpConnection* conn = new (std::nothrow) CTcpConnection(handle);
    if (conn == nullptr) {
        *outHandle = 0;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    WORD port = static_cast<WORD>(param->dwPort & 0xFFFF);
    if (!listen) conn->SetDialledName(dialledName);
    SetLastError(ERROR_SUCCESS);
    bool ok = listen ? conn->Listen(port) : conn->Connect(port, param->szAddress, bAsync ? 0 : INFINITE, dwAttempts);
    if (ok) {
        m_mapTcpConnections[handle] = conn;
        return ERROR_SUCCESS;
    }
    DWORD result = FailureCode(GetLastError());
    // The handle stays out of circulation until its connection is gone.
    m_setHandlesHeld.insert(handle);
    lock.Unlock();
    delete conn;
    CsGuard relock(m_csTcp);
    m_setHandlesHeld.erase(handle);
    *outHandle = 0;
    return result;
}

DWORD CConnectionManager::ConnectTo(const ProtocolParameter* param, BOOL bAsync, DWORD dwAttempts,
                                    KSHANDLE* outHandle, const std::string& dialledName) {
    if (outHandle == nullptr) return ERROR_INVALID_PARAMETER;
    *outHandle = 0;
    if (param == nullptr || !AddressEndsInField(param)) return ERROR_INVALID_PARAMETER;
    switch (param->iTypeProtocol) {
    case KS_PROTOCOL_TUNNEL:
        if (!IsSessionText(param)) return ERROR_INVALID_PARAMETER;
        return ConnectTunnel(param, bAsync, dwAttempts, outHandle);
    case KS_PROTOCOL_TCP:
    case KS_PROTOCOL_TCP2:
        return OpenTcp(param, bAsync, dwAttempts, false, outHandle, dialledName);
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

DWORD CConnectionManager::ListenFrom(const ProtocolParameter* param, KSHANDLE* outHandle, BOOL bTransit) {
    if (outHandle == nullptr) return ERROR_INVALID_PARAMETER;
    *outHandle = 0;
    if (param == nullptr || !AddressEndsInField(param)) return ERROR_INVALID_PARAMETER;
    DWORD result;
    switch (param->iTypeProtocol) {
    case KS_PROTOCOL_TUNNEL:
        if (!IsSessionText(param)) return ERROR_INVALID_PARAMETER;
        result = ListenTunnel(param, outHandle, bTransit);
        break;
    case KS_PROTOCOL_TCP:
    case KS_PROTOCOL_TCP2:
        result = OpenTcp(param, FALSE, 0, true, outHandle);
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    if (result == ERROR_SUCCESS) g_DataLog.OnListen(*outHandle);
    return result;
}

DWORD CConnectionManager::Accept(KSHANDLE listenHandle, DWORD timeoutMs, KSHANDLE* outHandle) {
    if (outHandle == nullptr) return ERROR_INVALID_PARAMETER;
    *outHandle = 0;
    switch (KindOf(listenHandle)) {
    case HandleKind::kTcp:
        return AcceptTcp(listenHandle, timeoutMs, outHandle);
    case HandleKind::kTunnel: {
        DWORD result = AcceptTunnel(listenHandle, timeoutMs, outHandle);
        if (result != ERROR_SUCCESS) {
            *outHandle = 0;
            return result;
        }
        g_DataLog.OnAccept(listenHandle, *outHandle);
        return ERROR_SUCCESS;
    }
    case HandleKind::kNone:
        break;
    }
    return NoKindAnswer(HandleOp::kAccept);
}

DWORD CConnectionManager::AcceptTcp(KSHANDLE listenHandle, DWORD timeoutMs, KSHANDLE* outHandle) {
    CTcpConnectionRef listener;
    KSHANDLE handle;
    {
        CsGuard lock(m_csTcp);
        DWORD found = FindTcpConnection(listenHandle, &listener);
        if (found != ERROR_SUCCESS) return found;
        // Nothing ever waits on another kind: answer at once, as accept() does,
        // without spending a handle number.
        if (!listener->IsListener()) return WSAEINVAL;
        handle = TakeTcpHandle();
        m_setHandlesHeld.insert(handle);
    }
    // The wait for a pending connection has no limit with KsGetConnectionHandle:
    // it runs without m_csTcp, so others can still use and close connections.
    SetLastError(ERROR_SUCCESS);
    CTcpConnection* conn = listener->Accept(timeoutMs, handle);
    DWORD result = conn ? ERROR_SUCCESS : FailureCode(GetLastError());
    {
        CsGuard lock(m_csTcp);
        m_setHandlesHeld.erase(handle);
        if (conn) m_mapTcpConnections[handle] = conn;
    }
    if (result != ERROR_SUCCESS) return result;
    *outHandle = handle;
    g_DataLog.OnAccept(listenHandle, handle);
    return ERROR_SUCCESS;
}

struct CConnectionManager::QueuedClose {
    CConnectionManager* manager = nullptr;
    CTcpConnection* conn = nullptr;
    // The last of what the port still runs for the connection deletes it.
    static void Finish(void* context) {
        QueuedClose* job = static_cast<QueuedClose*>(context);
        CConnectionManager* owner = job->manager;
        const KSHANDLE handle = job->conn->GetHandle();
        delete job->conn;
        delete job;
        {
            CsGuard lock(owner->m_csTcp);
            owner->m_setHandlesHeld.erase(handle);
        }
        owner->QueuedCloseDone();
    }
};

// One packet takes every close queued until it runs: closes that come
// together (both ends of a pair) share a hand-over. The calls in flight
// leave; the worker does not wait for what the port still runs for the
// connection (its completions may be queued behind this one).
void CConnectionManager::CloseRun::OnComplete(DWORD, DWORD) {
    CConnectionManager* owner = manager;
    for (;;) {
        std::vector<QueuedClose*> taken;
        {
            SrwExclusiveGuard guard(&owner->m_queuedClosesLock);
            taken.swap(owner->m_closesToRun);
            if (taken.empty()) {
                // The run counts as a queued close of its own, so the manager
                // outlives it: this is its last touch.
                owner->m_bCloseRunPosted = false;
                if (--owner->m_queuedCloses == 0) WakeAllConditionVariable(&owner->m_queuedClosesDone);
                return;
            }
        }
        for (QueuedClose* job : taken) {
            job->conn->Retire();
            job->conn->WhenUnused(&QueuedClose::Finish, job);
        }
    }
}

void CConnectionManager::QueuedCloseDone() {
    // Woken under the lock: the waiter may delete the manager once it has it.
    SrwExclusiveGuard guard(&m_queuedClosesLock);
    if (--m_queuedCloses == 0) WakeAllConditionVariable(&m_queuedClosesDone);
}

void CConnectionManager::WaitQueuedCloses() {
    SrwExclusiveGuard guard(&m_queuedClosesLock);
    while (m_queuedCloses != 0) SleepConditionVariableSRW(&m_queuedClosesDone, &m_queuedClosesLock, INFINITE, 0);
}

void CConnectionManager::DestroyRetired(CTcpConnection* conn) {
    KSHANDLE handle = conn->GetHandle();
    conn->Retire();
    delete conn;
    CsGuard lock(m_csTcp);
    m_setHandlesHeld.erase(handle);
}

DWORD CConnectionManager::CloseConnection(KSHANDLE handle) {
    if (m_lClosing.load() != 0) return ERROR_SUCCESS;
    g_DataLog.OnConnectionClosed(handle);
    switch (KindOf(handle)) {
    case HandleKind::kTcp:
        return CloseTcp(handle);
    case HandleKind::kTunnel:
        return CloseTunnel(handle);
    case HandleKind::kNone:
        break;
    }
    return NoKindAnswer(HandleOp::kClose);
}

DWORD CConnectionManager::CloseTcp(KSHANDLE handle) {
    CsGuard lock(m_csTcp);
    auto it = m_mapTcpConnections.find(handle);
    if (it == m_mapTcpConnections.end()) return ERROR_FILE_NOT_FOUND;
    CTcpConnection* conn = it->second;
    // The connection's destructor waits for its callbacks, and this may be
    // one of them (a callback closing its connection): destroy it on a worker.
    QueuedClose* job = new (std::nothrow) QueuedClose;
    if (job) {
        job->manager = this;
        job->conn = conn;
        bool queued = false;
        bool post = false;
        {
            SrwExclusiveGuard guard(&m_queuedClosesLock);
            try {
                m_closesToRun.push_back(job);
                queued = true;
                ++m_queuedCloses;
                post = !m_bCloseRunPosted;
                m_bCloseRunPosted = true;
                if (post) ++m_queuedCloses;
            } catch (...) {
            }
        }
        if (queued && post && completionport::Post(&m_closeRun) != ERROR_SUCCESS) {
            SrwExclusiveGuard guard(&m_queuedClosesLock);
            m_closesToRun.pop_back();
            m_queuedCloses -= 2;
            m_bCloseRunPosted = false;
            queued = false;
        }
        if (queued) {
            m_mapTcpConnections.erase(it);
            m_setHandlesHeld.insert(handle);
            return ERROR_SUCCESS;
        }
        delete job;
    }
    // Nothing queued (no memory): a host thread that is not one of the
    // connection's own destroys it here, or no connection could be closed.
    if (conn->IsOwnThread()) return kDestructionThreadFailed;
    LogMessage(g_pLogger, LOG_WARNING,
               L"CConnectionManager::CloseConnection: no destruction thread, closing on the caller's thread, conn=%x",
               handle);
    m_mapTcpConnections.erase(it);
    m_setHandlesHeld.insert(handle);
    lock.Unlock();
    DestroyRetired(conn);
    return ERROR_SUCCESS;
}
