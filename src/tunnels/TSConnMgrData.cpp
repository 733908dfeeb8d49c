// CTSConnMgr: reads, writes, closes, state, callbacks and bandwidth.
#include "tunnels/TSConnMgr.h"

#include "common/Deadline.h"
#include "logging/Logger.h"

#include <cstring>

using namespace tunnelwire;

namespace {

// A pipe that broke under a send is a pipe that is not connected: the code
// the API reference gives for it.
DWORD NotConnectedIfBroken(DWORD code) { return code == ERROR_CONNECTION_ABORTED ? ERROR_NOT_CONNECTED : code; }

}  // namespace

DWORD CTSConnMgr::Read(KSHANDLE handle, void* buffer, DWORD* length, DWORD timeoutMs) {
    if (length == nullptr) return ERROR_NOT_CONNECTED;
    const DWORD capacity = *length;
    *length = 0;
    // As a TCP read: no room, or no buffer, is no read.
    if (capacity == 0 || buffer == nullptr) return ERROR_NOT_CONNECTED;
    BYTE* out = static_cast<BYTE*>(buffer);
    DWORD copied = 0;
    const Deadline deadline(timeoutMs);

    CsGuard lock(m_csTable);
    TunnelConnectionPtr conn = FindConnection(handle);
    if (!conn) return ERROR_NOT_CONNECTED;
    for (;;) {
        if (capacity > copied) {
            copied += conn->queue.Take(out + copied, capacity - copied);
            // A dispatcher that waits for this reader resumes at half the limit.
            if (conn->hHandle == m_hWaitingFor && conn->queue.Bytes() < m_limits.recvQueueBytes / 2)
                WakeDispatcher();
        }
        *length = copied;
        if (conn->queue.Empty()) {
            if (!conn->IsOpen()) {
                LogMessage(g_pLogger, LOG_INFO,
                           L"CTSConnMgr::Read: No data and connection closed, deleting connection (dwConnId=%d)",
                           conn->dwConnId);
                DropConnection(conn);
                // What arrived before the close is the caller's: a success.
                return copied > 0 ? ERROR_SUCCESS : ERROR_NOT_CONNECTED;
            }
        }
        if (copied == capacity) return ERROR_SUCCESS;
        const DWORD left = deadline.LeftMs();
        if (left == 0) return copied > 0 ? ERROR_SUCCESS : ERROR_TIMEOUT;
        // The record keeps its condition variable alive while the table
        // lets go of it (the wait leaves the lock, held here once).
        TunnelConnectionPtr held = conn;
        ++held->readersWaiting;
        SleepConditionVariableCS(&held->dataArrived, m_csTable.get(), left);
        --held->readersWaiting;
        if (held->gone) return copied > 0 ? ERROR_SUCCESS : ERROR_NOT_CONNECTED;
    }
}

DWORD CTSConnMgr::Write(KSHANDLE handle, const void* buffer, DWORD* length) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD n = *length;
    if (n != 0 && buffer == nullptr) {
        *length = 0;
        return ERROR_INVALID_PARAMETER;
    }
    {
        CsGuard lock(m_csTable);
        TunnelConnectionPtr conn = FindConnection(handle);
        if (!conn || !conn->IsOpen()) {
            *length = 0;
            return ERROR_FILE_NOT_FOUND;
        }
    }
    // No lock while the service drains the pipe: the dispatcher must go on
    // delivering (to this caller's reads, too) meanwhile.
    DWORD room = WaitForSendRoom(m_limits.writeWaitMs, m_hStopping.get());
    if (room == ERROR_TIMEOUT) {
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CTSConnMgr::Write: conn=%x: the service took nothing for %u ms, error %u", handle,
                   m_limits.writeWaitMs, room);
        *length = 0;
        return ERROR_TIMEOUT;
    }
    if (room == ERROR_CANCELLED) {
        // KsCleanUp or the session's end: nothing more goes to this service.
        *length = 0;
        return ERROR_FUNCTION_FAILED;
    }
    CsGuard lock(m_csTable);
    TunnelConnectionPtr conn = FindConnection(handle);
    if (!conn || !conn->IsOpen()) {
        *length = 0;
        return ERROR_FILE_NOT_FOUND;
    }
    TunnelMessage header;
    if (!MakeDataHeader(conn->dwConnId, n, &header)) {
        *length = 0;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The header and the caller's bytes go into the pipe's outgoing frames
    // as they are: one copy, no message assembled first.
    DWORD result = SendMessage(&header, kHeaderSize, buffer, n);
    if (result == ERROR_SUCCESS) return ERROR_SUCCESS;
    if (result == ERROR_NOT_ENOUGH_MEMORY)
        LogMessage(g_pLogger, LOG_ERROR, L"Write memory reallocation error (size: %u -> %u)", OutgoingBytes(),
                   OutgoingBytes() + header.Length);
    *length = 0;
    return NotConnectedIfBroken(result);
}

DWORD CTSConnMgr::CloseLocked(KSHANDLE handle, bool withEvent) {
    TunnelConnectionPtr conn = FindConnection(handle);
    if (conn) {
        const bool wasOpen = conn->IsOpen();
        // A close that ends a handle without its own end event yet: say so.
        if (withEvent && !conn->ended) EndEvent(conn, CONN_EVENT_CLOSED);
        DropConnection(conn);
        LogMessage(g_pLogger, LOG_INFO, L"CTSConnMgr::Close: : send PROXYAPI_CLOSED: connId: %u, handle: 0x%p",
                   conn->dwConnId, handle);
        if (!wasOpen) return ERROR_SUCCESS;
        TunnelMessage msg = MakeHeader(PROXYAPI_CLOSED, 0, conn->dwConnId, 0);
        return NotConnectedIfBroken(SendMessage(&msg, TRUE));
    }
    auto it = m_listeners.find(handle);
    if (it == m_listeners.end()) return ERROR_FILE_NOT_FOUND;
    TunnelListenerPtr l = it->second;
    l->acceptQueue.clear();
    l->gone = true;
    SetEvent(l->hAcceptEvent.get());  // an Accept waiting on it wakes and finds it gone
    m_listeners.erase(it);
    if (withEvent) m_events.Queue(handle, CONN_EVENT_CLOSED);
    m_events.Forget(handle);
    TunnelMessage msg = MakeHeader(PROXYAPI_UNLISTEN, l->portId, 0, 0);
    return NotConnectedIfBroken(SendMessage(&msg, TRUE));
}

DWORD CTSConnMgr::Close(KSHANDLE handle) {
    CsGuard lock(m_csTable);
    return CloseLocked(handle, false);
}

DWORD CTSConnMgr::CloseTransitHandle(KSHANDLE handle) {
    CsGuard lock(m_csTable);
    return CloseLocked(handle, true);
}

// Takes the first entry afresh on each turn, because CloseLocked erases it and would invalidate a
// running iterator.
void CTSConnMgr::CloseAll() {
    CsGuard lock(m_csTable);
    while (!m_listeners.empty()) CloseLocked(m_listeners.begin()->first, true);
    // A connection still opening ends too (event 4): its open notice will
    // never come. One that already had its end event gets no second.
    while (!m_connections.empty()) CloseLocked(m_connections.begin()->first, true);
}

// Adds to the caller's set without clearing it, and leaves listeners out.
void CTSConnMgr::GetHandles(std::set<KSHANDLE>* handles) {
    CsGuard lock(m_csTable);
    for (auto& c : m_connections) handles->insert(c.first);
}

// Answers 2 for a listener and 1 for a connection in any state, even one still opening or closed
// with data left. For an unknown handle *state is not written.
DWORD CTSConnMgr::GetState(KSHANDLE handle, DWORD* state) {
    CsGuard lock(m_csTable);
    if (m_listeners.count(handle)) {
        *state = 2;
        return ERROR_SUCCESS;
    }
    if (m_connections.count(handle)) {
        *state = 1;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD CTSConnMgr::RegisterConnectionEventsCallback(KSHANDLE handle, DWORD mask, KsConnectionCallback callback,
                                                   DWORD context) {
    if (callback == nullptr) return ERROR_INVALID_PARAMETER;
    // Registration while the table still answers for the handle: a close
    // after it queues its forget behind the registration.
    CsGuard lock(m_csTable);
    const bool known = m_connections.count(handle) || m_listeners.count(handle);
    return m_events.Register(handle, known, mask, callback, context);
}

DWORD CTSConnMgr::SetBandwidthLimit(DWORD selector, DWORD limit) {
    BYTE msg[kBandwidthSize];
    EncodeBandwidth(msg, selector, limit);
    return NotConnectedIfBroken(SendMessage(msg, TRUE));
}

DWORD CTSConnMgr::SetConnectionBandwidthLimit(KSHANDLE handle, DWORD limit) {
    DWORD port;
    {
        // The port is copied out so that the send runs without the table lock.
        CsGuard lock(m_csTable);
        TunnelConnectionPtr conn = FindConnection(handle);
        if (!conn) return ERROR_FILE_NOT_FOUND;
        port = conn->portId;
    }
    SetBandwidthLimit(port, limit);
    return ERROR_SUCCESS;
}

// Ends a connection on the service's word, so nothing is sent back. The event goes out at once,
// even while unread data keeps the record; Read then drops it after the last byte.
void CTSConnMgr::CloseConnectionId(DWORD connId) {
    CsGuard lock(m_csTable);
    TunnelConnectionPtr conn = FindByConnId(connId);
    if (!conn) return;
    EndEvent(conn, CONN_EVENT_CLOSED);
    if (conn->queue.Empty()) {
        DropConnection(conn);
        return;
    }
    LogMessage(g_pLogger, LOG_INFO,
               L"CTSConnMgr::CloseConnectionId: : Connection closed by other side, but data still exist, marking "
               L"connection as closed, but not delete data (dwConnId=%d)",
               connId);
    conn->state = TunnelConnection::State::kFarClosed;
    WakeReader(conn);
}
