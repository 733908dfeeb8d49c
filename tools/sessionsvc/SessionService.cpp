#include "SessionService.h"

#include <algorithm>
#include <cstring>

namespace {

// Copied with memcpy because the offset need not be aligned. Nothing checks the range, so offset +
// 4 must lie within the message.
void Put32(std::vector<BYTE>& m, size_t offset, DWORD v) { memcpy(m.data() + offset, &v, 4); }
DWORD Get32(const BYTE* m, size_t offset) {
    DWORD v;
    memcpy(&v, m + offset, 4);
    return v;
}

// Header: length at 0, request id at 4, type at 12; bytes 8 to 11 stay zero. length must be at
// least 16 and includes the header, unlike the pipe's own prefix, which comes in front of all
// this.
std::vector<BYTE> NewMessage(DWORD length, DWORD requestId, DWORD type) {
    std::vector<BYTE> m(length, 0);
    Put32(m, 0, length);
    Put32(m, 4, requestId);
    Put32(m, 12, type);
    return m;
}

}  // namespace

const wchar_t CSessionService::kDefaultPipeName[] = L"5383A2AC-1A89-473F-BF12-184A5C2853E6_3";

CSessionService::CSessionService(const std::wstring& pipeName) : m_server(L"\\\\.\\pipe\\" + pipeName, this) {}

// Stopped here and not left to m_server's destructor: m_server is declared first and so destroyed
// last, when the lock and maps its reader threads use would be gone.
CSessionService::~CSessionService() { Stop(); }

bool CSessionService::Start() { return m_server.Start(); }

void CSessionService::Stop() {
    // Called without m_lock, because it joins reader threads that take that lock in OnClientGone.
    // Sessions, policies and counters survive, so a later Start serves the same table.
    m_server.Stop();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_subscribers.clear();
    m_held.clear();
}

std::vector<BYTE> CSessionService::EventMessage(DWORD event, const SessionPayload& payload) {
    std::vector<BYTE> m = NewMessage(kMessageSize, 0, kEventNotification);
    Put32(m, 16, event);
    // The payload starts at 20, so it must fit in the 580 bytes left of the 600.
    memcpy(m.data() + 20, &payload, sizeof(payload));
    return m;
}

// Shares the type value 3 with enumeration replies, but always carries request id 0.
std::vector<BYTE> CSessionService::EndOfListMessage() { return NewMessage(kMessageSize, 0, kEndOfList); }

// The caller holds m_lock. A send that overflows a queue only signals the drop; the client leaves
// the map later, on its own reader thread, so the loop's iterator stays valid.
void CSessionService::Broadcast(const std::vector<BYTE>& message) {
    for (auto& s : m_subscribers) s.second->SendFrame(message.data(), static_cast<DWORD>(message.size()));
}

// The table change and the event share one lock hold, so a client subscribing meanwhile gets an
// announced session once, either replayed or live. GUIDs are not checked for duplicates;
// RemoveSession takes the first match.
void CSessionService::AddSession(const ServiceSession& session, bool announce) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_sessions.push_back(session);
    if (announce) Broadcast(EventMessage(session.rdp ? USER_CONNECT_RDP : USER_CONNECT, session.payload));
}

bool CSessionService::RemoveSession(const GUID& guid, bool announce) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (memcmp(&it->payload.SessionGuid, &guid, sizeof(GUID)) != 0) continue;
        // Copied because the event is built after the entry has been erased.
        ServiceSession gone = *it;
        m_sessions.erase(it);
        // The disconnect carries the connect's payload byte for byte.
        if (announce) Broadcast(EventMessage(gone.rdp ? USER_DISCONNECT_RDP : USER_DISCONNECT, gone.payload));
        return true;
    }
    return false;
}

std::vector<ServiceSession> CSessionService::Sessions() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_sessions;
}

void CSessionService::SendEvent(DWORD event, const SessionPayload& payload) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Broadcast(EventMessage(event, payload));
}

void CSessionService::SendToSubscribers(const void* message, DWORD size) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto& s : m_subscribers) s.second->SendFrame(message, size);
}

// Applies from the next frame on. A reader that already copied the old hook may still be running
// it when this returns.
void CSessionService::SetRequestHook(RequestHook hook) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_hook = std::move(hook);
}

// Looked up when a reply is ready, so a change doesn't affect replies already held.
void CSessionService::SetPolicy(DWORD requestType, ReplyPolicy policy) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_policies[requestType] = policy;
}

size_t CSessionService::ReleaseHeld(bool newestFirst) {
    std::vector<HeldReply> held;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Taken out in one step, so replies held from now on wait for the next release. Requests
        // 1, 2, 3 go out as 3, 2, 1 with newestFirst. The count includes replies whose client has
        // gone.
        held.swap(m_held);
    }
    if (newestFirst) std::reverse(held.begin(), held.end());
    for (HeldReply& h : held) h.client->SendFrame(h.message.data(), static_cast<DWORD>(h.message.size()));
    return held.size();
}

size_t CSessionService::HeldCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_held.size();
}

unsigned CSessionService::SubscribeCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_subscribes;
}

// Counts requests the hook dealt with too, but not frames under 16 bytes. Asking for a type not
// seen yet gives 0.
unsigned CSessionService::RequestCount(DWORD type) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_requestCounts[type];
}

size_t CSessionService::SubscriberCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_subscribers.size();
}

TokenRequestSeen CSessionService::LastTokenRequest() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_lastToken;
}

// Runs on the accept thread without m_lock, hence the atomic. If the client's process id can't be
// found, the client is turned away.
bool CSessionService::AcceptClient(HANDLE pipe) {
    const DWORD only = m_onlyProcess.load();
    if (only == 0) return true;
    ULONG pid = 0;
    return GetNamedPipeClientProcessId(pipe, &pid) && pid == only;
}

void CSessionService::OnClientConnected(const ServerConnectionPtr& client) {
    if (!m_announceAtConnect.load()) return;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_subscribers[client->Id()] = client;
    SendReplay(client);
}

void CSessionService::OnClientGone(const ServerConnectionPtr& client) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_subscribers.erase(client->Id());
}

void CSessionService::Subscribe(const ServerConnectionPtr& client) {
    // Under the lock, so no live event can slip in before the marker.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ++m_subscribes;
    m_subscribers[client->Id()] = client;
    SendReplay(client);
}

void CSessionService::SendReplay(const ServerConnectionPtr& client) {
    for (const ServiceSession& s : m_sessions) {
        std::vector<BYTE> m = EventMessage(s.rdp ? USER_CONNECT_RDP : USER_CONNECT, s.payload);
        client->SendFrame(m.data(), static_cast<DWORD>(m.size()));
    }
    std::vector<BYTE> marker = EndOfListMessage();
    client->SendFrame(marker.data(), static_cast<DWORD>(marker.size()));
}

std::vector<BYTE> CSessionService::TokenReply(DWORD requestId, const BYTE* request, DWORD size) {
    std::vector<BYTE> reply = NewMessage(kMessageSize, requestId, kTokenRequest);
    TokenRequestSeen seen;
    // The last field read ends at byte 28. A shorter request leaves the ids at zero and goes on
    // with those.
    if (size >= 28) {
        seen.processId = Get32(request, 16);
        seen.threadId = Get32(request, 20);
        seen.sessionId = Get32(request, 24);
    }
    bool known = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Recorded before the outcome is known, so refused requests show up in LastTokenRequest as
        // well.
        m_lastToken = seen;
        for (const ServiceSession& s : m_sessions) known = known || s.payload.SessionId == seen.sessionId;
    }
    DWORD result = ERROR_SUCCESS;
    HANDLE remote = nullptr;
    if (!known) {
        result = ERROR_NO_SUCH_LOGON_SESSION;
    } else {
        // Stands in for the user's token: this process's own, duplicated into the caller.
        HANDLE ownRaw = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &ownRaw)) {
            result = GetLastError();
        } else {
            OwnedHandle own(ownRaw);
            OwnedHandle target(OpenProcess(PROCESS_DUP_HANDLE, FALSE, seen.processId));
            if (!target) {
                result = GetLastError();
            } else if (!DuplicateHandle(GetCurrentProcess(), own.get(), target.get(), &remote, 0, FALSE,
                                        DUPLICATE_SAME_ACCESS)) {
                result = GetLastError();
                remote = nullptr;
            }
        }
    }
    // Windows handles carry 32 significant bits, so the cut loses nothing. Bytes 36 to 39 stay
    // zero, and on failure the handle is 0 with the error code at 40.
    Put32(reply, 32, static_cast<DWORD>(reinterpret_cast<uintptr_t>(remote)));
    Put32(reply, 40, result);
    return reply;
}

std::vector<BYTE> CSessionService::EnumerationReply(DWORD requestId) {
    // Held throughout, so the count, the message length and the copied entries agree. An empty
    // table gives a 20-byte reply with count 0.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const DWORD n = static_cast<DWORD>(m_sessions.size());
    std::vector<BYTE> reply = NewMessage(20 + n * sizeof(SessionInfo), requestId, kEnumerate);
    Put32(reply, 16, n);
    for (DWORD i = 0; i < n; ++i) {
        SessionInfo info = {};
        const SessionPayload& p = m_sessions[i].payload;
        info.Tag = p.Tag;
        memcpy(info.UserName, p.UserName, sizeof(info.UserName));
        memcpy(info.ComputerName, p.ComputerName, sizeof(info.ComputerName));
        info.SessionId = p.SessionId;
        memcpy(reply.data() + 20 + i * sizeof(SessionInfo), &info, sizeof(info));
    }
    return reply;
}

void CSessionService::Reply(const ServerConnectionPtr& client, DWORD type, std::vector<BYTE> message) {
    ReplyPolicy policy = ReplyPolicy::Answer;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto it = m_policies.find(type);
        if (it != m_policies.end()) policy = it->second;
        // Parked under the same lock as the policy lookup, so ReleaseHeld sees replies in the
        // order they were held. Ignore falls through and the message is discarded.
        if (policy == ReplyPolicy::Hold) {
            m_held.push_back(HeldReply{client, std::move(message)});
            return;
        }
    }
    if (policy == ReplyPolicy::Answer) client->SendFrame(message.data(), static_cast<DWORD>(message.size()));
}

void CSessionService::OnFrame(const ServerConnectionPtr& client, const BYTE* message, DWORD size) {
    if (size < 16) return;
    const DWORD requestId = Get32(message, 4);
    const DWORD type = Get32(message, 12);
    RequestHook hook;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        ++m_requestCounts[type];
        // Called through a copy with no lock held, so a slow hook doesn't block other clients or
        // the service's callers.
        hook = m_hook;
    }
    if (hook && hook(client, message, size)) return;
    switch (type) {
        case kSubscribe:
            Subscribe(client);
            break;
        case kTokenRequest:
            Reply(client, type, TokenReply(requestId, message, size));
            break;
        case kEnumerate:
            Reply(client, type, EnumerationReply(requestId));
            break;
        default:
            break;
    }
}
