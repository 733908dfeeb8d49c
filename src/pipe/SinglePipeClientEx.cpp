/*
 * Adds request and reply matching, notification delivery and automatic start to the single-pipe
 * client. Transact sends through SendRequest, which files a pending entry with a fresh id and
 * event, then waits on that event, the connection-lost event and an optional third one. On the
 * receiving side OnDataAvailable passes messages to HandleMessage: id 0 makes one a notification,
 * any other id is looked up in m_pending, where the reply is stored and the event set. m_csPending
 * guards that list, m_csLost the lost event with its flag, and m_csStart the one-time start.
 */
#include "pipe/SinglePipeClientEx.h"

#include "logging/Logger.h"
#include "pipe/PipeMessages.h"
#include "pipe/valtlib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

using valtlib::CValtException;

// Shared by the clients of the process: from 0 up it counts failed connects, and -1 ends the
// counting after a success or a sent notice.
std::atomic<LONG> g_nConnectFailureCount{0};

namespace {

const wchar_t kModule[] = L"PipeClient";
const DWORD kInitialRecvBuffer = 65535;
const DWORD kSendRetryBudgetMs = 3000;
const DWORD kSendRetryStepMs = 200;

}  // namespace

CSinglePipeClientEx::CSinglePipeClientEx(const wchar_t* name, BOOL appendSessionId, int failureNoticeLimit,
                                         const SECURITY_ATTRIBUTES* securityAttributes)
    : CSinglePipeClient(name, appendSessionId, securityAttributes), m_nFailureNoticeLimit(failureNoticeLimit) {
    m_pRecvBuffer = OwnedMalloc(kInitialRecvBuffer);
    if (!m_pRecvBuffer) throw new CValtException(ERROR_NOT_ENOUGH_MEMORY, kModule, __LINE__);
    m_cbRecvBuffer = kInitialRecvBuffer;
}

CSinglePipeClientEx::~CSinglePipeClientEx() {
    // Here and not left to the base destructor: the channel's threads call this class's overrides
    // and use m_pending until Stop has ended them.
    CSinglePipeClientEx::Stop();
    m_pending.clear();
}

DWORD CSinglePipeClientEx::Start() {
    if (m_bStartedEx) return ERROR_SUCCESS;
    CsGuard guard(m_csStart);
    if (m_bStartedEx) return ERROR_SUCCESS;
    // Once stopped, a client stays stopped: late callers get "not connected".
    if (IsStopping()) return ERROR_NOT_CONNECTED;
    m_hConnectionLost.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_hConnectionLost) return GetLastError();
    // Set before StartMonitor, whose first Connect may deliver a failure notice: HandleMessage
    // calls Start again, and without the flag it would begin a second start from within the first.
    m_bStartedEx = true;
    return StartMonitor();
}

void CSinglePipeClientEx::Stop() {
    MarkStopping();
    // Wakes callers in Transact before the joins below, so they do not sit out their timeouts.
    SetConnectionLost();
    CSinglePipeClient::Stop();
    // A connection made while stopping may have cleared it again.
    SetConnectionLost();
    // Only now: OnDataAvailable uses the buffer until the base Stop has deleted the channels.
    m_pRecvBuffer.reset();
    m_cbRecvBuffer = 0;
}

void CSinglePipeClientEx::SetConnectionLost() {
    CsGuard guard(m_csLost);
    if (!m_bConnectionLostSet && m_hConnectionLost) {
        m_bConnectionLostSet = true;
        SetEvent(m_hConnectionLost.get());
    }
}

void CSinglePipeClientEx::OnChannelOpening() {
    // Before the channel becomes current, so a request sent on it can only
    // see this channel's own loss.
    if (IsStopping()) return;
    CsGuard guard(m_csLost);
    if (m_bConnectionLostSet) {
        m_bConnectionLostSet = false;
        ResetEvent(m_hConnectionLost.get());
    }
}

void CSinglePipeClientEx::OnConnectionLost() { SetConnectionLost(); }

DWORD CSinglePipeClientEx::Connect() {
    DWORD result = CSinglePipeClient::Connect();
    if (result == ERROR_SUCCESS) {
        if (g_nConnectFailureCount != -1) g_nConnectFailureCount = -1;
        return ERROR_SUCCESS;
    }
    if (g_nConnectFailureCount >= 0) {
        const LONG failures = ++g_nConnectFailureCount;
        // With a limit of 3, the first two failures are silent and the third sends the notice. Its
        // zeroed RequestId makes HandleMessage treat it as a notification.
        if (failures >= m_nFailureNoticeLimit) {
            PipeMessageHeader notice = {};
            notice.Length = pipewire::kFailureNoticeSize;
            notice.Status = ERROR_NOT_CONNECTED;
            OnMessage(&notice, pipewire::kFailureNoticeSize);
            g_nConnectFailureCount = -1;
        }
    }
    return result;
}

// ---- sending ----

DWORD CSinglePipeClientEx::SendMessage(const void* msg, BOOL viaSendData) {
    DWORD result = Start();
    if (result != ERROR_SUCCESS) return result;
    const DWORD length = static_cast<const PipeMessageHeader*>(msg)->Length;
    return viaSendData ? SendData(msg, length) : Send(msg, length);
}

DWORD CSinglePipeClientEx::SendMessage(const void* header, DWORD headerSize, const void* body, DWORD bodySize) {
    DWORD result = Start();
    if (result != ERROR_SUCCESS) return result;
    return SendGathered(header, headerSize, body, bodySize);
}

DWORD CSinglePipeClientEx::SendRequest(void* msg, HANDLE* event, BOOL viaSendData, IReplyObserver* observer) {
    *event = nullptr;
    DWORD result = Start();
    if (result != ERROR_SUCCESS) return result;
    PipeMessageHeader* header = static_cast<PipeMessageHeader*>(msg);
    header->RequestId = static_cast<DWORD>(++m_nNextRequestId);
    OwnedHandle created(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!created) return GetLastError();
    HANDLE ready = created.get();
    {
        CsGuard guard(m_csPending);
        // Filed before the send, because the reply can come in before Send returns. The entry owns
        // the event; the caller gets only a borrowed handle, closed when TakeReply or
        // RemovePending drops the entry.
        m_pending.push_back(PendingRequest{header->RequestId, std::move(created), OwnedMalloc(), observer});
    }
    result = viaSendData ? SendData(msg, header->Length) : Send(msg, header->Length);
    if (result != ERROR_SUCCESS) {
        RemovePending(ready);
        return result;
    }
    *event = ready;
    return ERROR_SUCCESS;
}

void CSinglePipeClientEx::RemovePending(HANDLE event) {
    // Closed and freed once the lock is left.
    std::list<PendingRequest> removed;
    CsGuard guard(m_csPending);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->event.get() == event) {
            removed.splice(removed.begin(), m_pending, it);
            break;
        }
    }
    guard.Unlock();
}

DWORD CSinglePipeClientEx::Transact(void* msg, void** reply, DWORD timeoutMs, BOOL viaSendData) {
    return Transact(msg, reply, timeoutMs, viaSendData, nullptr);
}

DWORD CSinglePipeClientEx::Transact(void* msg, void** reply, DWORD timeoutMs, BOOL viaSendData,
                                    IReplyObserver* observer, HANDLE alsoWake) {
    *reply = nullptr;
    DWORD budget = std::min<DWORD>(timeoutMs, kSendRetryBudgetMs);
    HANDLE event = nullptr;
    DWORD result = SendRequest(msg, &event, viaSendData, observer);
    // Only a missing channel is retried. The failed SendRequest has removed its entry, so each new
    // try has its own id and event.
    while (result == ERROR_NOT_CONNECTED && budget > 0 && !IsStopping()) {
        if (alsoWake == nullptr) {
            Sleep(kSendRetryStepMs);
        } else if (WaitForSingleObject(alsoWake, kSendRetryStepMs) == WAIT_OBJECT_0) {
            return ERROR_CANCELLED;
        }
        // A timeoutMs of 500 runs down as 500, 300, 100, 0: three more tries, 200 ms apart. From
        // 3000 up it is 15. The wait for the reply then gets the whole timeoutMs again.
        budget -= std::min(budget, kSendRetryStepMs);
        result = SendRequest(msg, &event, viaSendData, observer);
    }
    if (result != ERROR_SUCCESS) return result;

    HANDLE waits[3] = {event, m_hConnectionLost.get(), alsoWake};
    // A reply that came in before the loss still wins (lower index).
    DWORD waited = WaitForMultipleObjects(alsoWake ? 3 : 2, waits, FALSE, timeoutMs);
    if (waited == WAIT_OBJECT_0 + 1 || waited == WAIT_OBJECT_0 + 2) {
        // The reply may have been matched (and observed) just before.
        TakeReply(event, reply);
        if (*reply) return ERROR_SUCCESS;
        // A lost connection answers as ERROR_TIMEOUT. TakeReply has removed the entry either way,
        // so a reply that comes later is unmatched.
        return waited == WAIT_OBJECT_0 + 2 ? ERROR_CANCELLED : ERROR_TIMEOUT;
    }
    return TakeReply(event, reply);
}

DWORD CSinglePipeClientEx::TakeReply(HANDLE event, void** reply) {
    CsGuard guard(m_csPending);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->event.get() == event) {
            *reply = it->reply.release();
            m_pending.erase(it);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

void CSinglePipeClientEx::FreeReply(void* reply) { free(reply); }

// ---- receiving ----

void CSinglePipeClientEx::OnDataAvailable(DWORD size) {
    if (m_bNotifyOnDispatcher) {
        // Handled where it was read: no copy into the receive buffer, and a
        // notification may keep the message as it lies.
        CHeldMessage held;
        if (!TakeHeld(&held)) return;
        if (held.size() >= pipewire::kMinMessageSize && OnMessage(held.data(), held.size(), &held) == ERROR_SUCCESS)
            return;
        Abort();
        return;
    }
    // The buffer grows to the largest message so far and stays there: after one of 100000 bytes,
    // smaller ones fit without another Resize.
    if (size > m_cbRecvBuffer) {
        if (!m_pRecvBuffer.Resize(size)) {
            // It stays queued and is offered again on the channel's poll.
            if (!m_bNoRoomLogged) {
                m_bNoRoomLogged = true;
                LogMessage(g_pLogger, LOG_ERROR,
                           L"CSinglePipeClientEx::OnDataAvailable: no room for a message of %u bytes, err=%u, pipe=%s",
                           static_cast<unsigned>(size), static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY), PipeName());
            }
            return;
        }
        m_cbRecvBuffer = size;
    }
    m_bNoRoomLogged = false;
    if (!m_pRecvBuffer) return;
    void* buffer = m_pRecvBuffer.get();
    DWORD received = m_cbRecvBuffer;
    if (!ReadTo(&buffer, &received)) return;
    if (received >= pipewire::kMinMessageSize && HandleMessage(buffer, received, true, nullptr) == ERROR_SUCCESS)
        return;
    // Malformed: drop the connection; the monitor opens a new one.
    Abort();
}

void CSinglePipeClientEx::OnDataPaused() {
    // Set only by a Put during the run; the messages queued by PutHeld after it need this one
    // release.
    if (!m_bWakeHeld) return;
    m_bWakeHeld = false;
    ReleaseWake();
}

DWORD CSinglePipeClientEx::OnMessage(const void* msg, DWORD received) { return OnMessage(msg, received, nullptr); }

DWORD CSinglePipeClientEx::OnMessage(const void* msg, DWORD received, CHeldMessage* held) {
    return HandleMessage(msg, received, false, held);
}

DWORD CSinglePipeClientEx::HandleMessage(const void* msg, DWORD received, bool holdWake, CHeldMessage* held) {
    DWORD result = Start();
    if (result != ERROR_SUCCESS) return result;
    PipeMessageHeader header;
    if (!pipewire::CheckMessage(msg, received, &header)) return ERROR_INVALID_DATA;

    if (header.RequestId == 0) {
        if (m_bNotifyOnDispatcher && held) {
            OnHeldNotification(msg, held);
        } else if (m_bNotifyOnDispatcher) {
            OnNotification(msg);
        } else if (!holdWake || !m_bWakeHeld) {
            // The first of a run wakes a sleeping worker at once, so it works
            // beside the dispatcher; the rest wake it only when the run ends.
            if (Put(msg, header.Length, 0) && holdWake) m_bWakeHeld = true;
        } else {
            // In a run of three, the first goes through Put and the other two come here;
            // OnDataPaused then wakes for both. When Put returned false, the flag is still unset
            // and the next message tries Put again.
            PutHeld(msg, header.Length);
        }
        return ERROR_SUCCESS;
    }
    bool matched = false;
    {
        CsGuard guard(m_csPending);
        for (PendingRequest& p : m_pending) {
            if (p.requestId != header.RequestId) continue;
            matched = true;
            // A second reply with the same id is ignored, yet counts as matched.
            if (!p.reply) {
                // Copied first, so a failed allocation leaves the request open and the observer
                // uncalled.
                OwnedMalloc copy(header.Length);
                if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
                memcpy(copy.get(), msg, header.Length);
                // Under m_csPending and before the event: Transact cannot return the reply before
                // the observer is done, nor can the observer be called once TakeReply has removed
                // the entry. Other requests wait meanwhile, so it should be quick.
                if (p.observer) p.observer->OnReply(msg);
                p.reply = std::move(copy);
                SetEvent(p.event.get());
            }
            break;
        }
    }
    // A reply nobody waits for any more is dropped.
    if (!matched) OnUnmatchedReply(msg);
    return ERROR_SUCCESS;
}

BOOL CSinglePipeClientEx::OnBuffer(const void* data, DWORD size, BOOL) {
    if (data != nullptr && size != 0) OnNotification(data);
    return TRUE;
}

void CSinglePipeClientEx::OnNotification(const void*) {}

// By default the message is not kept and goes the plain way, so a subclass that overrides only
// OnNotification works on either path.
void CSinglePipeClientEx::OnHeldNotification(const void* msg, CHeldMessage*) { OnNotification(msg); }
