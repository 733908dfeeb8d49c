/*
 * Opens the named pipe, wraps it in a channel and tries again once a second while there is none.
 * StartMonitor makes the first attempt on its caller's thread, then MonitorLoop repeats Connect
 * and deletes retired channels that have shut down. m_csChannel guards the current channel and the
 * retired set; sends and reads go to the current channel under it, while waits and deletions run
 * outside it. Close moves a channel from current to retired, and Stop ends the monitor before it
 * takes down the channels.
 */
#include "pipe/SinglePipeClient.h"

#include "logging/Logger.h"
#include "pipe/PipeMessages.h"
#include "pipe/valtlib.h"

#include <cwchar>
#include <new>
#include <vector>

using valtlib::CValtException;

namespace {

const wchar_t kModule[] = L"PipeClient";
const DWORD kMonitorPeriodMs = 1000;
// The notification queue's ring takes messages up to 64 KiB without a lock
// or a second copy; larger ones go through its record list.
const DWORD kNotificationRingBytes = 256 * 1024;

}  // namespace

// ---- CSinglePipeChannel ----

CSinglePipeChannel::CSinglePipeChannel(CConnection* connection, CSinglePipeClient* client)
    : CChannel(connection), m_pClient(client) {
    StartThreads();
}

// Stopped while this class's overrides still exist; in the base destructor a callback would no
// longer reach them.
CSinglePipeChannel::~CSinglePipeChannel() { StopThreads(); }

void CSinglePipeChannel::OnData(DWORD size) { m_pClient->OnDataAvailable(size); }

void CSinglePipeChannel::OnDeliveryPaused() { m_pClient->OnDataPaused(); }

BOOL CSinglePipeChannel::OnBroken() {
    m_pClient->OnConnectionLost();
    return TRUE;
}

// ---- CSinglePipeClient ----

CSinglePipeClient::CSinglePipeClient(const wchar_t* name, BOOL appendSessionId,
                                     const SECURITY_ATTRIBUTES* securityAttributes)
    : CTransferBuffer(kNotificationRingBytes), m_bAppendSessionId(appendSessionId) {
    // The limit keeps the wcscpy below within m_szPipeName: 255 characters and the terminator fill
    // its 256.
    if (name == nullptr || wcslen(name) > pipewire::kMaxPipeName)
        throw new CValtException(ERROR_INVALID_PARAMETER, kModule, __LINE__);
    wcscpy(m_szPipeName, name);
    ZeroMemory(&m_securityAttributes, sizeof(m_securityAttributes));
    if (securityAttributes) {
        // m_pSecurityAttributes points to this copy, so the caller's structure may go after
        // construction; with none given it stays null and OpenPipe gets null.
        m_securityAttributes = *securityAttributes;
        m_pSecurityAttributes = &m_securityAttributes;
    }
}

// A subclass has to stop earlier, in its own destructor, or callbacks could run while its part is
// already gone. This second call then finds no channels left.
CSinglePipeClient::~CSinglePipeClient() { CSinglePipeClient::Stop(); }

// ---- connecting ----

DWORD CSinglePipeClient::StartMonitor() {
    if (m_hMonitorThread) return ERROR_SUCCESS;
    m_hMonitorStop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_hMonitorStop) return GetLastError();
    // Created suspended, so that the monitor's Connect cannot run beside the first one below.
    DWORD started = StartThread(&CSinglePipeClient::MonitorThreadProc, this, kThreadSuspended, &m_hMonitorThread);
    if (started != ERROR_SUCCESS) return started;
    // The first attempt runs here, before the monitor's first pass. Whatever
    // it met (no service, no access yet), the monitor goes on trying.
    m_dwConnectResult = Connect();
    m_hMonitorThread.Resume();
    return ERROR_SUCCESS;
}

unsigned __stdcall CSinglePipeClient::MonitorThreadProc(void* self) {
    static_cast<CSinglePipeClient*>(self)->MonitorLoop();
    return 0;
}

void CSinglePipeClient::MonitorLoop() {
    for (;;) {
        // The wait is both timer and stop signal: a timeout means a second has passed, and any
        // other result ends the thread.
        if (WaitForSingleObject(m_hMonitorStop.get(), kMonitorPeriodMs) != WAIT_TIMEOUT) return;
        DeleteFinishedChannels();
        m_dwConnectResult = Connect();
    }
}

// Collects under the lock and deletes after it: the destructor stops the channel's threads, and
// one of them may be waiting for m_csChannel in a callback.
void CSinglePipeClient::DeleteFinishedChannels() {
    std::vector<CSinglePipeChannel*> finished;
    {
        CsGuard guard(m_csChannel);
        for (auto it = m_retiredChannels.begin(); it != m_retiredChannels.end();) {
            if ((*it)->ShutdownDone()) {
                finished.push_back(*it);
                it = m_retiredChannels.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (CSinglePipeChannel* channel : finished) delete channel;
}

DWORD CSinglePipeClient::Connect() {
    CPipeConnection* connection = nullptr;
    CSinglePipeChannel* created = nullptr;
    DWORD failure = ERROR_SUCCESS;
    {
        CsGuard guard(m_csChannel);
        if (m_pChannel) return ERROR_SUCCESS;
        // Tested under the lock: Stop marks first and takes the channel under the same lock later,
        // so no channel can become current after that.
        if (IsStopping()) return ERROR_NOT_CONNECTED;
        try {
            connection = OpenPipe(m_szPipeName, m_bAppendSessionId, m_pSecurityAttributes, 0);
            OnChannelOpening();
            created = new CSinglePipeChannel(connection, this);
            m_pChannel = created;
        } catch (CValtException* e) {
            // A code of 0 is replaced, because a nonzero failure is what tells the code below that
            // the attempt failed.
            failure = e->m_code ? e->m_code : ERROR_NOT_CONNECTED;
            delete e;
        } catch (const std::bad_alloc&) {
            failure = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (failure != ERROR_SUCCESS) {
        if (connection) {
            // Never announced as a channel: drop it without telling anyone.
            delete connection;
        } else {
            ++m_nConnectFailures;
            OnConnectFailed(m_nConnectFailures);
        }
        // Both are retried like an absent service; each is said once until a
        // connection is made (or the other one is met).
        if (failure == ERROR_ACCESS_DENIED) {
            // Ten denials in a row log one line; denied, wrong owner, denied logs three, as each
            // replaces the code remembered.
            if (m_dwLoggedFailure != failure) {
                m_dwLoggedFailure = failure;
                LogMessage(g_pLogger, LOG_ERROR,
                           L"CSinglePipeClient::Connect: access to the pipe denied, err=%u, pipe=%s; trying again every second",
                           static_cast<unsigned>(ERROR_ACCESS_DENIED), m_szPipeName);
            }
            return ERROR_ACCESS_DENIED;
        }
        if (failure == ERROR_INVALID_OWNER && m_dwLoggedFailure != failure) {
            m_dwLoggedFailure = failure;
            LogMessage(g_pLogger, LOG_ERROR,
                       L"CSinglePipeClient::Connect: the pipe is not served by the service: its owner is %s, not "
                       L"LocalSystem or Administrators, err=%u, pipe=%s; connection dropped, trying again every second",
                       RefusedOwner().c_str(), static_cast<unsigned>(ERROR_INVALID_OWNER), m_szPipeName);
        }
        return ERROR_NOT_CONNECTED;
    }
    // Runs without the lock and with the channel already current, so an override can send on it;
    // FALSE takes the channel down again.
    if (!OnConnected()) {
        {
            CsGuard guard(m_csChannel);
            // Close may have retired the channel while OnConnected ran, so it is removed from both
            // places; left in the set it would be deleted twice.
            if (m_pChannel == created) m_pChannel = nullptr;
            m_retiredChannels.erase(created);
        }
        delete created;
        return ERROR_NOT_CONNECTED;
    }
    m_nConnectFailures = 0;
    m_dwLoggedFailure = ERROR_SUCCESS;
    return ERROR_SUCCESS;
}

DWORD CSinglePipeClient::GetConnectResult() { return m_dwConnectResult; }

BOOL CSinglePipeClient::OnConnected() { return TRUE; }
void CSinglePipeClient::OnConnectionLost() {}
void CSinglePipeClient::OnConnectFailed(int) {}

void CSinglePipeClient::Close(CConnection* connection) {
    CSinglePipeChannel* retired = nullptr;
    {
        CsGuard guard(m_csChannel);
        // Matching by connection makes a close for an already retired channel do nothing. Deletion
        // waits for DeleteFinishedChannels or Stop, since a waiter may still hold the channel in
        // use.
        if (m_pChannel && m_pChannel->UsesConnection(connection)) {
            retired = m_pChannel;
            m_pChannel = nullptr;
            retired->ShutdownDone();
            m_retiredChannels.insert(retired);
        }
    }
    // Also for an aborted channel, which reports no break of its own.
    if (retired) OnConnectionLost();
}

void CSinglePipeClient::Stop() {
    MarkStopping();
    // The monitor goes first, so nothing below competes with its Connect or
    // DeleteFinishedChannels.
    if (m_hMonitorThread) {
        SetEvent(m_hMonitorStop.get());
        m_hMonitorThread.Join();  // resumes a monitor that never ran
    }
    std::vector<CSinglePipeChannel*> doomed;
    CSinglePipeChannel* current = nullptr;
    {
        CsGuard guard(m_csChannel);
        doomed.assign(m_retiredChannels.begin(), m_retiredChannels.end());
        m_retiredChannels.clear();
        current = m_pChannel;
        m_pChannel = nullptr;
    }
    // Outside the lock: a retired channel's dispatcher may still be in a
    // callback that sends through this client.
    for (CSinglePipeChannel* channel : doomed) delete channel;
    delete current;
    // Last, since a channel being deleted may still deliver messages into the queue.
    CTransferBuffer::Stop(TRUE);
}

// ---- traffic on the current channel ----

DWORD CSinglePipeClient::Send(const void* msg, DWORD size) {
    // The lock is held through the call, so the channel can be neither retired nor deleted in the
    // middle of a send.
    CsGuard guard(m_csChannel);
    if (m_pChannel == nullptr) return ERROR_NOT_CONNECTED;
    try {
        m_pChannel->Send(msg, size);
    } catch (CValtException* e) {
        DWORD code = e->m_code;
        delete e;
        return code;
    }
    return ERROR_SUCCESS;
}

DWORD CSinglePipeClient::SendData(const void* msg, DWORD size) { return Send(msg, size); }

DWORD CSinglePipeClient::SendGathered(const void* head, DWORD headSize, const void* body, DWORD bodySize) {
    CsGuard guard(m_csChannel);
    if (m_pChannel == nullptr) return ERROR_NOT_CONNECTED;
    try {
        m_pChannel->Send(head, headSize, body, bodySize);
    } catch (CValtException* e) {
        DWORD code = e->m_code;
        delete e;
        return code;
    }
    return ERROR_SUCCESS;
}

DWORD CSinglePipeClient::WaitForSendDrained(DWORD timeoutMs) {
    CSinglePipeChannel* channel = nullptr;
    {
        CsGuard guard(m_csChannel);
        if (m_pChannel == nullptr) return ERROR_NOT_CONNECTED;
        channel = m_pChannel;
        // Marked in use before the lock is left; the wait itself must run without it, or senders
        // and Close would be held up for as long as timeoutMs.
        channel->AddUser();
    }
    DWORD result = channel->WaitForSendDrained(timeoutMs);
    channel->ReleaseUser();
    return result;
}

DWORD CSinglePipeClient::OutgoingBytes() {
    CsGuard guard(m_csChannel);
    return m_pChannel ? m_pChannel->OutgoingBytes() : 0;
}

DWORD CSinglePipeClient::WaitForSendRoom(DWORD timeoutMs, HANDLE alsoWake) {
    CSinglePipeChannel* channel = nullptr;
    {
        CsGuard guard(m_csChannel);
        if (m_pChannel == nullptr) return ERROR_NOT_CONNECTED;
        if (m_pChannel->HasSendRoom()) return ERROR_SUCCESS;
        // Held in use, the channel outlives the wait even if it is retired meanwhile.
        channel = m_pChannel;
        channel->AddUser();
    }
    DWORD result = channel->WaitForSendRoom(timeoutMs, alsoWake);
    channel->ReleaseUser();
    return result;
}

BOOL CSinglePipeClient::Read(void* buffer, DWORD* size) {
    // Without a channel nothing is read and the caller's arguments are left untouched.
    CsGuard guard(m_csChannel);
    return m_pChannel ? m_pChannel->Read(buffer, size) : FALSE;
}

BOOL CSinglePipeClient::ReadAlloc(void** out, DWORD* size) {
    CsGuard guard(m_csChannel);
    return m_pChannel ? m_pChannel->ReadAlloc(out, size) : FALSE;
}

BOOL CSinglePipeClient::ReadTo(void** buffer, DWORD* size) {
    CsGuard guard(m_csChannel);
    return m_pChannel ? m_pChannel->ReadTo(buffer, size) : FALSE;
}

BOOL CSinglePipeClient::TakeHeld(CHeldMessage* out) {
    CsGuard guard(m_csChannel);
    return m_pChannel ? m_pChannel->TakeHeld(out) : FALSE;
}

void CSinglePipeClient::Abort() {
    CsGuard guard(m_csChannel);
    // m_pChannel is not cleared here; retiring the channel is left to Close.
    if (m_pChannel) m_pChannel->Abort();
}
