// CTcpConnection: the idle watch of an established connection and the count
// of what the port still runs for it.
//
// While nobody reads, a one-byte MSG_PEEK receive is pending on the port: it
// completes with 1 when data comes and 0 when the peer ends the stream, which
// a zero-byte receive could not tell apart. Data is left for the reader, and
// the watch is posted again some milliseconds after the last reader left
// (gathered on a list the port's monitor posts), so a connection whose host
// keeps reading costs no packet per message; an end the reader met is
// reported by that later watch. The log lines are those of
// the read-event thread the watch stands in for.
#include "tcp/TcpConnection.h"

#include "logging/Logger.h"

void CTcpConnection::BeginPortUse() {
    SrwExclusiveGuard guard(&m_portUsersLock);
    ++m_portUsers;
}

void CTcpConnection::EndPortUse() {
    void (*done)(void*) = nullptr;
    void* context = nullptr;
    {
        // Woken under the lock: a waiter may delete the object once it has it.
        SrwExclusiveGuard guard(&m_portUsersLock);
        if (--m_portUsers != 0) return;
        done = m_onUnused;
        context = m_onUnusedContext;
        m_onUnused = nullptr;
        if (!done) WakeAllConditionVariable(&m_portUsersDone);
    }
    // The last use of a retired connection ends it; the caller's use was its last touch.
    if (done) done(context);
}

void CTcpConnection::WhenUnused(void (*done)(void* context), void* context) {
    UnqueueWatch();
    {
        SrwExclusiveGuard guard(&m_portUsersLock);
        if (m_portUsers != 0) {
            m_onUnused = done;
            m_onUnusedContext = context;
            return;
        }
    }
    done(context);
}

void CTcpConnection::WaitPortUsers() {
    SrwExclusiveGuard guard(&m_portUsersLock);
    while (m_portUsers != 0) SleepConditionVariableSRW(&m_portUsersDone, &m_portUsersLock, INFINITE, 0);
}

namespace {

SRWLOCK g_watchListLock = SRWLOCK_INIT;
CTcpConnection* g_watchList = nullptr;

}  // namespace

void CTcpConnection::QueueWatch() {
    if (m_lWatch != kWatchIdle) return;
    SrwExclusiveGuard guard(&g_watchListLock);
    // A stopping connection is taken off the list (under this lock) for good.
    if (m_bWatchQueued || Stopping()) return;
    m_bWatchQueued = true;
    m_pWatchPrev = nullptr;
    m_pWatchNext = g_watchList;
    if (g_watchList) g_watchList->m_pWatchPrev = this;
    g_watchList = this;
}

void CTcpConnection::UnqueueWatch() {
    SrwExclusiveGuard guard(&g_watchListLock);
    if (!m_bWatchQueued) return;
    if (m_pWatchPrev) {
        m_pWatchPrev->m_pWatchNext = m_pWatchNext;
    } else {
        g_watchList = m_pWatchNext;
    }
    if (m_pWatchNext) m_pWatchNext->m_pWatchPrev = m_pWatchPrev;
    m_bWatchQueued = false;
    m_pWatchPrev = m_pWatchNext = nullptr;
}

void CTcpConnection::PostQueuedWatches() {
    // Under the list's lock no queued connection can be destroyed: its
    // destructor takes itself off first.
    SrwExclusiveGuard guard(&g_watchListLock);
    while (CTcpConnection* conn = g_watchList) {
        g_watchList = conn->m_pWatchNext;
        if (g_watchList) g_watchList->m_pWatchPrev = nullptr;
        conn->m_bWatchQueued = false;
        conn->m_pWatchPrev = conn->m_pWatchNext = nullptr;
        // A reader back meanwhile queues it again when it leaves.
        if (conn->m_lReaders == 0) conn->ArmWatch();
    }
}

void CTcpConnection::StartWatching() {
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ReadEventThread: Started, conn=%x", m_hConnection);
    InterlockedCompareExchange(&m_lWatch, kWatchIdle, kWatchOff);
    // Posted with the next round, like a watch after a read: a connection
    // closed at once never posts one (nor cancels it).
    if (m_lReaders == 0) QueueWatch();
}

void CTcpConnection::ArmWatch(bool recheck) {
    if (m_lWatch != kWatchIdle) return;
    // Runs as a reader leaves: the caller's last error is the reader's.
    struct KeepLastError {
        DWORD saved = GetLastError();
        ~KeepLastError() { SetLastError(saved); }
    } keep;
    CsGuard lock(m_csWatch);
    if (Stopping() || InterlockedCompareExchange(&m_lWatch, kWatchPosted, kWatchIdle) != kWatchIdle) return;
    BeginPortUse();
    m_watch.ov = {};
    m_watch.immediateError = 0;
    // Only the watch posts itself again (as a recheck): any other post is a first look.
    m_watch.recheck = recheck;
    WSABUF buf = {1, &m_watch.byte};
    DWORD flags = MSG_PEEK;
    DWORD got = 0;
    if (WSARecv(m_socket.get(), &buf, 1, &got, &flags, &m_watch.ov, nullptr) == 0) return;  // its packet follows
    int err = WSAGetLastError();
    if (err == WSA_IO_PENDING) return;
    // A socket that cannot be watched has ended: its worker says so.
    m_watch.immediateError = static_cast<DWORD>(err);
    if (completionport::Post(&m_watch) != ERROR_SUCCESS) {
        InterlockedExchange(&m_lWatch, kWatchIdle);
        EndPortUse();
    }
}

void CTcpConnection::Watch::OnComplete(DWORD error, DWORD bytes) {
    CTcpConnection* owner = conn;
    owner->OnWatchDone(immediateError != 0 ? immediateError : error, immediateError != 0 ? 0 : bytes);
    owner->EndPortUse();
}

void CTcpConnection::WatchEnded(const wchar_t* line) {
    LogMessage(g_pLogger, LOG_INFO, line, m_hConnection);
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ReadEventThread: Exit, conn=%x", m_hConnection);
}

void CTcpConnection::OnWatchDone(DWORD error, DWORD bytes) {
    if (Stopping()) {
        // The destructor says the watch ended, once nothing of it runs.
        InterlockedExchange(&m_lWatch, kWatchIdle);
        return;
    }
    if (error == 0 && bytes != 0) {
        const bool wasRecheck = m_watch.recheck;  // before a reader may post it anew
        InterlockedExchange(&m_lWatch, kWatchIdle);
        // A reader takes the data and posts the watch when it leaves; with
        // none, the data may already be gone (a reader that left before this
        // completion ran): one more peek tells. (A plain recv here would
        // give every worker a wait event of its own in Wine's socket layer.)
        if (m_lReaders == 0 && !wasRecheck) ArmWatch(true);
        return;
    } else {
        InterlockedExchange(&m_lWatch, kWatchEnded);
    }
    // The peer's end, or a reset: as a network close event did.
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ReadEventThread: connection closed, conn=%x", m_hConnection);
    FireEvent(CONN_EVENT_CLOSED);
    LogMessage(g_pLogger, LOG_INFO, L"CTcpConnection::ReadEventThread: Exit, conn=%x", m_hConnection);
}
