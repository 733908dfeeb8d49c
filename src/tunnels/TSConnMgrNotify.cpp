// CTSConnMgr: what the service sends. Runs on the pipe channel's dispatcher,
// one message at a time in arrival order (replies included), so a message
// always finds what the messages before it made.
#include "tunnels/TSConnMgr.h"

#include "common/Deadline.h"
#include "logging/Logger.h"

#include <algorithm>
#include <cstring>
#include <utility>

using namespace tunnelwire;

namespace {

// A data message at least this share of its segment (1 / n) is kept in it.
const unsigned kHeldShareOfSegment = 4;

}  // namespace

// This overload is about the pipe, not one handle. CloseAll gives a close event to those handles
// that have had no end event.
void CTSConnMgr::Close(CConnection* connection) {
    CSinglePipeClientEx::Close(connection);
    // The service forgets this client's listeners and connections with the pipe.
    CloseAll();
}

void CTSConnMgr::OnNotification(const void* msg) { OnNotice(msg, nullptr); }

void CTSConnMgr::OnHeldNotification(const void* msg, CHeldMessage* held) { OnNotice(msg, held); }

void CTSConnMgr::OnNotice(const void* msg, CHeldMessage* held) {
    Notice n;
    // Also the 12-byte failure notice, which has no Type.
    if (!ReadNotice(msg, &n)) return;
    LogMessage(g_pLogger, LOG_INFO, L"TS->ProxyApi: notification received: type=%d, size=%d", n.type, n.length);
    switch (n.type) {
    case PROXYAPI_OPEN:
        OnOpenNotice(n.header);
        break;
    case PROXYAPI_ACCEPTED:
        OnAccepted(n.header);
        break;
    case PROXYAPI_CLOSED:
        LogMessage(g_pLogger, LOG_INFO,
                   L"CTSConnMgr::OnNotification TS->ProxyApi: PROXYAPI_CLOSED. ConnID: %u, portId: %u. Close connection...",
                   n.header.dwConnId, n.header.portId);
        CloseConnectionId(n.header.dwConnId);
        break;
    case PROXYAPI_DATA:
        LogMessage(g_pLogger, LOG_INFO, L"TS->ProxyApi: PROXYAPI_DATA  cnId %d", n.header.dwConnId);
        if (n.hasBody) OnData(n, held);
        break;
    case PROXYAPI_S3_DATA:
        if (n.hasBody) OnCloudData(n);
        break;
    case PROXYAPI_S3_CONFIG:
        OnCloudConfig(n.header);
        break;
    default:
        break;  // 0, 4, 6 and unknown types
    }
}

// Finishes a connect. The record is found by its open number because the service's connection id
// first becomes known with this message; data and close notices find the record by that id
// afterwards.
void CTSConnMgr::OnOpenNotice(const TunnelMessage& m) {
    LogMessage(g_pLogger, LOG_INFO, L"CTSConnMgr::OnNotification TS->ProxyApi: PROXYAPI_OPEN. Port: %u", m.portId);
    DWORD event;
    KSHANDLE handle;
    {
        CsGuard lock(m_csTable);
        TunnelConnectionPtr conn;
        for (auto& c : m_connections) {
            // Only a connect that is still waiting for its answer takes one.
            if (c.second->dwOpenId == m.dwOpenId && c.second->state == TunnelConnection::State::kOpening) {
                conn = c.second;
                break;
            }
        }
        if (!conn) return;
        conn->dwConnId = m.dwConnId;
        if (m.dwStatus == 0) {
            event = CONN_EVENT_CONNECTED;
            conn->state = TunnelConnection::State::kOpen;
        } else {
            // A status of 1 gives the error event, any other non-zero status, such as 5, the
            // closed event.
            event = m.dwStatus == kOpenFailed ? CONN_EVENT_ERROR : CONN_EVENT_CLOSED;
            // The failed record stays in the table until the handle is closed. Setting ended keeps
            // CloseLocked from queuing a second end event.
            conn->state = TunnelConnection::State::kFailed;
            conn->ended = true;
        }
        handle = conn->hHandle;
        // Queued under the lock: a close right behind it queues after it.
        m_events.Queue(handle, event);
    }
    LogMessage(g_pLogger, LOG_INFO, L"Open status: %d", event);
}

void CTSConnMgr::OnAccepted(const TunnelMessage& m) {
    LogMessage(g_pLogger, LOG_INFO, L"CTSConnMgr::OnNotification TS->ProxyApi: PROXYAPI_ACCEPTED. Port: %u", m.portId);
    if (m.dwStatus == kAcceptedAlreadyExists) {
        LogMessage(g_pLogger, LOG_INFO,
                   L"CTSConnMgr::OnNotification TS->ProxyApi: PROXYAPI_ACCEPTED. Port: %u, dwStatus != "
                   L"ERROR_ALREADY_EXISTS. Close connection...",
                   m.portId);
        CloseConnectionId(m.dwConnId);
        return;
    }
    KSHANDLE listenHandle = 0;
    bool refused = false;
    {
        CsGuard lock(m_csTable);
        TunnelListenerPtr l;
        for (auto& entry : m_listeners) {
            LogMessage(g_pLogger, LOG_INFO, L"CTSConnMgr::OnNotification TS->ProxyApi: PROXYAPI_ACCEPTED. check ports : %u <-> %u",
                       entry.second->portId, m.portId);
            if (entry.second->portId == m.portId) {
                l = entry.second;
                break;
            }
        }
        if (!l) return;
        if (l->acceptQueue.size() >= m_limits.acceptBacklog) {
            refused = true;
        } else {
            const DWORD openId = static_cast<DWORD>(++m_nOpenId);
            TunnelConnectionPtr conn = NewConnection(openId, m.dwConnId, l->portId, TunnelConnection::State::kOpen);
            if (!conn) return;
            try {
                l->acceptQueue.push_back(conn->hHandle);
            } catch (...) {
                DropConnection(conn);
                return;
            }
            SetEvent(l->hAcceptEvent.get());
            listenHandle = l->hHandle;
        }
    }
    if (refused) {
        // Nobody takes connections off this listener: turn the new one away at the service.
        LogMessage(g_pLogger, LOG_WARNING,
                   L"CTSConnMgr::OnNotification: %u connections wait on port %u, closing connId %u",
                   m_limits.acceptBacklog, m.portId, m.dwConnId);
        TunnelMessage close = MakeHeader(PROXYAPI_CLOSED, 0, m.dwConnId, 0);
        SendMessage(&close, TRUE);
        return;
    }
    m_events.Queue(listenHandle, CONN_EVENT_CONNECTED);
}

bool CTSConnMgr::WaitForReceiveRoom(CsGuard* lock, TunnelConnectionPtr* conn) {
    if ((*conn)->queue.Bytes() < m_limits.recvQueueBytes) return true;
    // Every tunnel of the session waits with this one: its reader gets the
    // stall limit in all to take the queue below half its limit, however
    // much it takes meanwhile (a trickle would otherwise hold them for ever).
    const Deadline stall(m_limits.readerStallMs);
    while ((*conn)->queue.Bytes() >= m_limits.recvQueueBytes / 2) {
        const DWORD left = stall.LeftMs();
        if (left == 0) {
            CutOff(*conn, stall.SpentMs());
            return false;
        }
        m_bDispatcherWaiting = true;
        m_hWaitingFor = (*conn)->hHandle;
        const KSHANDLE handle = (*conn)->hHandle;
        lock->Unlock();
        HANDLE waits[2] = {m_hRecvRoom.get(), m_hStopping.get()};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, left);
        lock->Lock();
        m_bDispatcherWaiting = false;
        m_hWaitingFor = 0;
        if (r == WAIT_OBJECT_0 + 1 || r == WAIT_FAILED) return false;
        *conn = FindConnection(handle);
        if (!*conn || (*conn)->cutOff) return false;
    }
    return true;
}

void CTSConnMgr::CutOff(const TunnelConnectionPtr& conn, DWORD waitedMs) {
    LogMessage(g_pLogger, LOG_ERROR,
               L"CTSConnMgr::OnNotification: conn=%x: %u bytes wait to be read and not enough was read for %u ms: closing "
               L"the connection (dwConnId=%u), error %u",
               conn->hHandle, conn->queue.Bytes(), waitedMs, conn->dwConnId, ERROR_TIMEOUT);
    conn->cutOff = true;
    const bool wasOpen = conn->IsOpen();
    // The caller still reads what was queued, then the end.
    conn->state = TunnelConnection::State::kFarClosed;
    EndEvent(conn, CONN_EVENT_CLOSED);
    WakeReader(conn);
    if (wasOpen) {
        TunnelMessage close = MakeHeader(PROXYAPI_CLOSED, 0, conn->dwConnId, 0);
        SendMessage(&close, TRUE);
    }
}

void CTSConnMgr::OnData(const Notice& n, CHeldMessage* held) {
    CsGuard lock(m_csTable);
    TunnelConnectionPtr conn = FindByConnId(n.header.dwConnId);
    if (!conn || conn->cutOff) return;
    LogMessage(g_pLogger, LOG_TRACE, L"TS->ProxyApi: PROXYAPI_DATA pushed");
    if (!WaitForReceiveRoom(&lock, &conn)) return;
    // A message that fills a good share of its segment is kept where it was
    // read; a small one is copied, so that it does not hold a whole segment
    // from reuse (queued bytes then never keep more than a few times their
    // size in segments).
    const bool keep =
        held && *held && static_cast<unsigned long long>(n.dataSize) * kHeldShareOfSegment >= held->SegmentBytes();
    const bool pushed = keep ? conn->queue.PushHeld(std::move(*held), n.data, n.dataSize)
                             : conn->queue.Push(n.header, n.data, n.dataSize);
    if (!pushed) {
        LogMessage(g_pLogger, LOG_ERROR, L"TS->ProxyApi: PROXYAPI_DATA memory reallocation error (size: %u -> %u)",
                   conn->queue.Bytes(), conn->queue.Bytes() + n.length + 4);
        return;
    }
    WakeReader(conn);
}

// The first configuration that succeeds creates the storage object and later ones are ignored.
// After a failure the pointer stays null, so the next configuration message tries again.
void CTSConnMgr::OnCloudConfig(const TunnelMessage& m) {
    LogMessage(g_pLogger, LOG_INFO, L"TS->ProxyApi: PROXYAPI_S3_CONFIG  cnId %d", m.dwConnId);
    if (m_pCloudStorage) return;
    if (!LoadAwsApi()) {
        LogMessage(g_pLogger, LOG_ERROR, L"AwsApi load error.");
        return;
    }
    AwsIF* object = nullptr;
    if (AwsInit(&object) != 0) {
        LogMessage(g_pLogger, LOG_ERROR, L"KsAwsInit error.");
        return;
    }
    m_pCloudStorage = object;
}

void CTSConnMgr::OnCloudData(const Notice& n) {
    LogMessage(g_pLogger, LOG_INFO, L"TS->ProxyApi: PROXYAPI_S3_DATA  cnId %d", n.header.dwConnId);
    const DWORD length = n.s3Length;
    KSHANDLE handle;
    {
        CsGuard lock(m_csTable);
        TunnelConnectionPtr conn = FindByConnId(n.header.dwConnId);
        if (!conn || conn->cutOff) return;
        LogMessage(g_pLogger, LOG_INFO, L"TS->ProxyApi: PROXYAPI_DATA pushed");
        if (!m_pCloudStorage) {
            LogMessage(g_pLogger, LOG_ERROR, L"AwsIF not initialized");
            return;
        }
        if (!WaitForReceiveRoom(&lock, &conn)) return;
        handle = conn->hHandle;
    }
    OwnedMalloc block;
    const DWORD entrySize = recventry::SizeFor(length);
    if (length <= m_limits.cloudBlockBytes && entrySize != 0) block = OwnedMalloc(entrySize);
    if (!block) {
        LogMessage(g_pLogger, LOG_ERROR, L"TS->ProxyApi: PROXYAPI_DATA memory reallocation error (size: %u -> %u)", 0u,
                   length + kS3SourceOffset);
        return;
    }
    // The bridge works without the table lock: readers and writers of this
    // session go on meanwhile. Only this thread adds to a receive queue, so
    // the block still lands in order.
    recventry::Build(block.get(), entrySize, n.header, nullptr, length);
    DWORD filled = length;
    if (!m_pCloudStorage->vtbl->GetBuffer(m_pCloudStorage, block.get() + recventry::kDataOffset, &filled, n.data)) {
        LogMessage(g_pLogger, LOG_ERROR, L"AwsIF GetBuffer error");
        return;
    }
    CsGuard lock(m_csTable);
    TunnelConnectionPtr conn = FindConnection(handle);
    if (!conn || conn->cutOff) return;
    // Always the length asked for; what the bridge wrote back is not used.
    if (!conn->queue.PushEntry(std::move(block), entrySize)) {
        LogMessage(g_pLogger, LOG_ERROR, L"TS->ProxyApi: PROXYAPI_DATA memory reallocation error (size: %u -> %u)",
                   conn->queue.Bytes(), conn->queue.Bytes() + length + kS3SourceOffset);
        return;
    }
    WakeReader(conn);
}
