// CTSConnMgr: life cycle, references, records, listen, connect and accept.
#include "tunnels/TSConnMgr.h"

#include "common/Deadline.h"
#include "logging/Logger.h"
#include "pipe/valtlib.h"
#include "tunnels/TunnelHandles.h"

#include <algorithm>
#include <new>

using namespace tunnelwire;

namespace {

const wchar_t* ListenKind(BOOL transit) { return transit ? L"Transit " : L"Simple "; }

}  // namespace

// ---- reply observers: run on the dispatcher as the reply is matched ----

// A listen's reply makes the listener before anything after it is handled,
// so a PROXYAPI_ACCEPTED that follows at once finds it.
class CTSConnMgr::ListenReply final : public IReplyObserver {
public:
    ListenReply(CTSConnMgr* owner, bool transit) : m_owner(owner), m_transit(transit) {}
    void OnReply(const void* reply) override {
        Notice n;
        if (!ReadNotice(reply, &n) || n.length < kHeaderSize || n.header.dwStatus != 0) return;
        TunnelListenerPtr l;
        try {
            l = std::make_shared<TunnelListener>();
        } catch (...) {
            result = ERROR_NOT_ENOUGH_MEMORY;
            return;
        }
        l->portId = n.header.portId;
        l->transit = m_transit;
        l->hAcceptEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!l->hAcceptEvent) {
            result = GetLastError();
            return;
        }
        CsGuard lock(m_owner->m_csTable);
        l->hHandle = NewTunnelHandle();
        try {
            m_owner->m_listeners[l->hHandle] = l;
        } catch (...) {
            ReleaseTunnelHandle(l->hHandle);
            result = ERROR_NOT_ENOUGH_MEMORY;
            return;
        }
        handle = l->hHandle;
        result = ERROR_SUCCESS;
    }

    KSHANDLE handle = 0;
    DWORD result = ERROR_INVALID_DATA;

private:
    CTSConnMgr* m_owner;
    bool m_transit;
};

// A synchronous connect's reply makes the connection and queues its event 1,
// so data or a close that the service sends right after the reply is kept
// and its event 4 comes after the 1.
class CTSConnMgr::OpenReply final : public IReplyObserver {
public:
    OpenReply(CTSConnMgr* owner, DWORD openId, DWORD port) : m_owner(owner), m_openId(openId), m_port(port) {}
    void OnReply(const void* reply) override {
        Notice n;
        if (!ReadNotice(reply, &n) || n.length < kHeaderSize || n.header.dwStatus != 0) return;
        CsGuard lock(m_owner->m_csTable);
        TunnelConnectionPtr conn = m_owner->NewConnection(m_openId, n.header.dwConnId, m_port,
                                                          TunnelConnection::State::kOpen);
        if (!conn) {
            result = ERROR_NOT_ENOUGH_MEMORY;
            return;
        }
        handle = conn->hHandle;
        result = ERROR_SUCCESS;
        m_owner->m_events.Queue(handle, CONN_EVENT_CONNECTED);
    }

    KSHANDLE handle = 0;
    DWORD result = ERROR_INVALID_DATA;

private:
    CTSConnMgr* m_owner;
    DWORD m_openId;
    DWORD m_port;
};

// ---- life cycle ----

CTSConnMgr::CTSConnMgr(const wchar_t* guidText, const TunnelLimits& limits)
    : CSinglePipeClientEx(guidText, FALSE, -1, nullptr), m_guidText(guidText), m_limits(limits),
      m_events(limits.heldBackPerHandle) {
    DeliverNotificationsOnDispatcher();
    m_hRecvRoom.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_hStopping.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_hRecvRoom || !m_hStopping) throw new valtlib::CValtException(L"TSConnMgr", __LINE__);
    DWORD started = m_events.Start();
    if (started != ERROR_SUCCESS) throw new valtlib::CValtException(started, L"TSConnMgr", __LINE__);
}

DWORD CTSConnMgr::Create(const wchar_t* guidText, const TunnelLimits& limits, CTSConnMgr** out) {
    *out = nullptr;
    CTSConnMgr* manager = nullptr;
    try {
        manager = new CTSConnMgr(guidText, limits);
    } catch (valtlib::CValtException* e) {
        // A GUID text too long for a pipe name, or no event or thread to be had.
        DWORD code = e->m_code ? e->m_code : ERROR_INVALID_PARAMETER;
        delete e;
        return code;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD started = manager->Start();
    if (started != ERROR_SUCCESS) {
        delete manager;
        return started;
    }
    *out = manager;
    return ERROR_SUCCESS;
}

CTSConnMgr::~CTSConnMgr() {
    // Writes that reported success were only queued: they reach the service
    // before the pipe goes, while it keeps taking them.
    DrainOutgoing();
    // A dispatcher waiting for a reader gives up first, so the pipe client can stop.
    Shutdown();
    m_events.Stop();
    Stop();
    if (m_pCloudStorage) ReleaseAwsIF(m_pCloudStorage);
    m_pCloudStorage = nullptr;
    AwsDeinitIfLoaded();
    m_events.ReleaseUndelivered();
    CsGuard lock(m_csTable);
    for (auto& l : m_listeners) ReleaseTunnelHandle(l.first);
    for (auto& c : m_connections) {
        PostReadable(c.second);
        ReleaseTunnelHandle(c.first);
    }
    m_listeners.clear();
    m_connections.clear();
}

void CTSConnMgr::DrainOutgoing() {
    // Waits while the service takes bytes, up to the write limit in all; a
    // service that takes nothing for the idle limit never will in time, and
    // KsCleanUp does not wait for it.
    const DWORD slice = std::max<DWORD>(1, std::min<DWORD>(100, m_limits.drainIdleMs));
    const Deadline whole(m_limits.writeWaitMs);
    DWORD idleSince = GetTickCount();
    DWORD left = OutgoingBytes();
    for (;;) {
        if (WaitForSendDrained(slice) != ERROR_TIMEOUT) return;
        const DWORD now = GetTickCount();
        const DWORD queued = OutgoingBytes();
        if (queued < left) {
            left = queued;
            idleSince = now;
        }
        if (now - idleSince >= m_limits.drainIdleMs || whole.Passed()) {
            LogMessage(g_pLogger, LOG_WARNING,
                       L"CTSConnMgr::~CTSConnMgr: %u bytes written by the host were not taken by the service "
                       L"(nothing taken for %u ms)",
                       queued, now - idleSince);
            return;
        }
    }
}

void CTSConnMgr::Shutdown() { SetEvent(m_hStopping.get()); }

bool CTSConnMgr::Unused(LONG refs) {
    if (m_gate.Refs() != refs) return false;
    CsGuard lock(m_csTable);
    return m_connections.empty() && m_listeners.empty();
}

// ---- records (table lock held) ----

TunnelConnectionPtr CTSConnMgr::FindConnection(KSHANDLE handle) {
    auto it = m_connections.find(handle);
    return it == m_connections.end() ? TunnelConnectionPtr() : it->second;
}

TunnelConnectionPtr CTSConnMgr::FindByConnId(DWORD connId) {
    // A connection whose id is not known yet answers to no message.
    if (connId == kUnknownConnId) return TunnelConnectionPtr();
    for (auto& c : m_connections)
        if (c.second->dwConnId == connId) return c.second;
    return TunnelConnectionPtr();
}

TunnelConnectionPtr CTSConnMgr::NewConnection(DWORD openId, DWORD connId, DWORD portId,
                                              TunnelConnection::State state) {
    TunnelConnectionPtr conn;
    try {
        conn = std::make_shared<TunnelConnection>();
    } catch (...) {
        return TunnelConnectionPtr();
    }
    conn->dwOpenId = openId;
    conn->dwConnId = connId;
    conn->portId = portId;
    conn->state = state;
    conn->hHandle = NewTunnelHandle();
    try {
        m_connections[conn->hHandle] = conn;
    } catch (...) {
        ReleaseTunnelHandle(conn->hHandle);
        return TunnelConnectionPtr();
    }
    return conn;
}

void CTSConnMgr::WakeReader(const TunnelConnectionPtr& conn) {
    if (conn->readersWaiting) WakeAllConditionVariable(&conn->dataArrived);
    PostReadable(conn);
}

void CTSConnMgr::PostReadable(const TunnelConnectionPtr& conn) {
    PortItem* item = conn->readable;
    if (item == nullptr) return;
    conn->readable = nullptr;
    // A port that takes no post has ended, and everything waiting on it with it.
    completionport::Post(item);
}

DWORD CTSConnMgr::NotifyReadable(KSHANDLE handle, PortItem* item) {
    CsGuard lock(m_csTable);
    TunnelConnectionPtr conn = FindConnection(handle);
    if (!conn) return ERROR_NOT_CONNECTED;
    if (conn->readable != nullptr) return ERROR_BUSY;
    conn->readable = item;
    const bool ended = conn->state == TunnelConnection::State::kFarClosed || conn->state == TunnelConnection::State::kFailed;
    if (!conn->queue.Empty() || ended) PostReadable(conn);
    return ERROR_SUCCESS;
}

void CTSConnMgr::CancelReadable(KSHANDLE handle) {
    CsGuard lock(m_csTable);
    TunnelConnectionPtr conn = FindConnection(handle);
    if (conn) PostReadable(conn);
}

void CTSConnMgr::WakeDispatcher() {
    if (m_bDispatcherWaiting) {
        m_bDispatcherWaiting = false;
        SetEvent(m_hRecvRoom.get());
    }
}

void CTSConnMgr::EndEvent(const TunnelConnectionPtr& conn, DWORD event) {
    if (conn->ended) return;
    conn->ended = true;
    m_events.Queue(conn->hHandle, event);
}

void CTSConnMgr::DropConnection(const TunnelConnectionPtr& conn) {
    m_connections.erase(conn->hHandle);
    conn->gone = true;
    conn->queue.Clear();
    WakeReader(conn);
    if (conn->hHandle == m_hWaitingFor) WakeDispatcher();
    m_events.Forget(conn->hHandle);
}

BOOL CTSConnMgr::OwnsHandle(KSHANDLE handle) {
    CsGuard lock(m_csTable);
    return (m_connections.count(handle) || m_listeners.count(handle)) ? TRUE : FALSE;
}

size_t CTSConnMgr::ConnectionCount() {
    CsGuard lock(m_csTable);
    return m_connections.size();
}

size_t CTSConnMgr::ListenerCount() {
    CsGuard lock(m_csTable);
    return m_listeners.size();
}

DWORD CTSConnMgr::QueuedBytes(KSHANDLE handle) {
    CsGuard lock(m_csTable);
    TunnelConnectionPtr conn = FindConnection(handle);
    return conn ? conn->queue.Bytes() : 0;
}

DWORD CTSConnMgr::HeldSegmentBytes(KSHANDLE handle) {
    CsGuard lock(m_csTable);
    TunnelConnectionPtr conn = FindConnection(handle);
    return conn ? conn->queue.HeldSegmentBytes() : 0;
}

// ---- listen, connect, accept ----

DWORD CTSConnMgr::Listen(DWORD port, KSHANDLE* outHandle, BOOL bTransit) {
    *outHandle = 0;
    TunnelMessage msg = MakeHeader(PROXYAPI_LISTEN, bTransit ? (port | kTransitPortFlag) : port, 0, 0);
    LogMessage(g_pLogger, LOG_INFO, L"CTSConnMgr::Listen send PROXYAPI_LISTEN. %sport: %u [T:%u]...\n",
               ListenKind(bTransit), port, msg.portId);
    ListenReply observer(this, bTransit != FALSE);
    void* reply = nullptr;
    DWORD result = Transact(&msg, &reply, m_limits.listenReplyMs, TRUE, &observer, m_hStopping.get());
    // KsCleanUp or the session's end: no answer is waited for any more.
    if (result == ERROR_CANCELLED) result = ERROR_FUNCTION_FAILED;
    // No reply within the limit: the service is silent.
    if (result == ERROR_SUCCESS && reply == nullptr) result = ERROR_TIMEOUT;
    // A pipe that broke under the request is not connected.
    if (result == ERROR_CONNECTION_ABORTED) result = ERROR_NOT_CONNECTED;
    if (result != ERROR_SUCCESS) {
        LogMessage(g_pLogger, LOG_INFO, L"CTSConnMgr::Listen KS: send PROXYAPI_LISTEN. port: %u...ERR status: %u\n",
                   port, result);
        return result;
    }
    Notice n;
    ReadNotice(reply, &n);
    FreeReply(reply);
    if (n.length < kHeaderSize) return ERROR_INVALID_DATA;
    LogMessage(g_pLogger, LOG_INFO, L"CTSConnMgr::Listen send PROXYAPI_LISTEN. port: %u...Listen status: %u\n",
               n.header.portId, n.header.dwStatus);
    if (n.header.dwStatus != 0) return n.header.dwStatus;
    if (observer.result != ERROR_SUCCESS) return observer.result;
    *outHandle = observer.handle;
    LogMessage(g_pLogger, LOG_INFO,
               L"CTSConnMgr::Listen PROXYAPI_LISTEN. new connection: 0x%p, %sport: %u. Wait for connection...\n",
               observer.handle, ListenKind(bTransit), n.header.portId);
    return ERROR_SUCCESS;
}

DWORD CTSConnMgr::Connect(DWORD port, KSHANDLE* outHandle, BOOL bAsync) {
    *outHandle = 0;
    const DWORD openId = static_cast<DWORD>(++m_nOpenId);
    TunnelMessage msg = MakeHeader(PROXYAPI_OPEN, port, 0, openId);
    if (bAsync) {
        // Sent and recorded under one hold of the table lock: the open
        // notification, handled under it too, always finds the record.
        CsGuard lock(m_csTable);
        DWORD result = SendMessage(&msg, TRUE);
        if (result == ERROR_CONNECTION_ABORTED) return ERROR_NOT_CONNECTED;
        if (result != ERROR_SUCCESS) return result;
        TunnelConnectionPtr conn = NewConnection(openId, kUnknownConnId, port, TunnelConnection::State::kOpening);
        if (!conn) return ERROR_NOT_ENOUGH_MEMORY;
        *outHandle = conn->hHandle;
        return ERROR_SUCCESS;
    }
    OpenReply observer(this, openId, port);
    void* reply = nullptr;
    DWORD result = Transact(&msg, &reply, m_limits.openReplyMs, TRUE, &observer, m_hStopping.get());
    if (result == ERROR_CANCELLED) result = ERROR_FUNCTION_FAILED;
    if (result == ERROR_SUCCESS && reply == nullptr) result = ERROR_TIMEOUT;
    if (result == ERROR_CONNECTION_ABORTED) result = ERROR_NOT_CONNECTED;
    if (result != ERROR_SUCCESS) return result;
    Notice n;
    ReadNotice(reply, &n);
    FreeReply(reply);
    if (n.length < kHeaderSize) return ERROR_INVALID_DATA;
    if (n.header.dwStatus != 0) return n.header.dwStatus;
    if (observer.result != ERROR_SUCCESS) return observer.result;
    *outHandle = observer.handle;
    return ERROR_SUCCESS;
}

void CTSConnMgr::OnUnmatchedReply(const void* reply) {
    // An open whose caller gave up waiting: the service's side of it would
    // otherwise stay open with nobody to close it.
    Notice n;
    if (!ReadNotice(reply, &n) || n.length < kHeaderSize) return;
    if (n.type != PROXYAPI_OPEN || n.header.dwStatus != 0) return;
    LogMessage(g_pLogger, LOG_WARNING, L"CTSConnMgr::OnUnmatchedReply: late PROXYAPI_OPEN reply, closing connId: %u",
               n.header.dwConnId);
    TunnelMessage close = MakeHeader(PROXYAPI_CLOSED, 0, n.header.dwConnId, 0);
    SendMessage(&close, TRUE);
}

DWORD CTSConnMgr::Accept(KSHANDLE listenHandle, DWORD timeoutMs, KSHANDLE* outHandle) {
    *outHandle = 0;
    DWORD result = ERROR_SUCCESS;
    const Deadline deadline(timeoutMs);
    {
        CsGuard lock(m_csTable);
        auto it = m_listeners.find(listenHandle);
        TunnelListenerPtr l = it == m_listeners.end() ? TunnelListenerPtr() : it->second;
        for (;;) {
            if (!l && m_connections.count(listenHandle)) {
                // Nothing ever waits on a connection: answer at once, as TCP does.
                result = WSAEINVAL;
                break;
            }
            if (!l || l->gone) {
                result = ERROR_FILE_NOT_FOUND;
                break;
            }
            if (!l->acceptQueue.empty()) {
                const KSHANDLE h = l->acceptQueue.front();
                l->acceptQueue.pop_front();
                if (l->acceptQueue.empty()) ResetEvent(l->hAcceptEvent.get());
                LogMessage(g_pLogger, LOG_TRACE, L"CTSConnMgr::Accept: conn=%x taken from the queue", h);
                TunnelConnectionPtr conn = FindConnection(h);
                // One the far side closed with nothing left to read is gone already.
                if (!conn) continue;
                LogMessage(g_pLogger, LOG_INFO,
                           L"CTSConnMgr::Accept Accept connection h: 0x%p, ID: %u (for listen handle: 0x%p)", h,
                           conn ? conn->dwConnId : kUnknownConnId, listenHandle);
                *outHandle = h;
                return ERROR_SUCCESS;
            }
            const DWORD wait = deadline.LeftMs();
            if (wait == 0) {
                result = ERROR_TIMEOUT;
                break;
            }
            lock.Unlock();
            // The record (and its event) stays alive with l while the table lets go of it.
            DWORD r = WaitForSingleObject(l->hAcceptEvent.get(), wait);
            lock.Lock();
            if (r == WAIT_FAILED) {
                result = ERROR_NOT_CONNECTED;
                break;
            }
        }
    }
    LogMessage(g_pLogger, LOG_ERROR,
               L"CTSConnMgr::Accept Accept connection failed (for listen handle: 0x%p), Err stat: %u ", listenHandle,
               result);
    return result;
}
