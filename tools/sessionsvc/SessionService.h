// The session protocol of the stand-in local session service: a table of
// sessions, subscription with replay and end-of-list marker, live connect and
// disconnect events, enumeration and token requests. Reply policies let a
// test hold, reorder or swallow replies.
#pragma once

#include "FramedPipeServer.h"
#include "mvksapi.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct ServiceSession {
    SessionPayload payload;
    bool rdp = false;  // announced as USER_CONNECT_RDP / USER_DISCONNECT_RDP
};

enum class ReplyPolicy { Answer, Hold, Ignore };

struct TokenRequestSeen {
    DWORD processId = 0;
    DWORD threadId = 0;
    DWORD sessionId = 0;
};

class CSessionService : public IFrameHandler {
public:
    static const wchar_t kDefaultPipeName[];
    // Message types of the session pipe.
    static constexpr DWORD kSubscribe = 1, kTokenRequest = 2, kEnumerate = 3;
    static constexpr DWORD kEventNotification = 1, kEndOfList = 3;
    static constexpr DWORD kMessageSize = 600;

    // pipeName without "\\.\pipe\".
    explicit CSessionService(const std::wstring& pipeName = kDefaultPipeName);
    ~CSessionService() override;

    bool Start();
    void Stop();
    CFramedPipeServer& Server() { return m_server; }

    // announce: send the connect (or disconnect) event to every subscriber.
    void AddSession(const ServiceSession& session, bool announce);
    bool RemoveSession(const GUID& guid, bool announce);
    std::vector<ServiceSession> Sessions();
    // An event as given, table untouched (for payloads that match nothing).
    void SendEvent(DWORD event, const SessionPayload& payload);
    void SendToSubscribers(const void* message, DWORD size);

    // Sees every request first; true when it dealt with the request itself
    // (answered it its own way, or swallowed it). Runs on the client's reader thread.
    using RequestHook = std::function<bool(const ServerConnectionPtr&, const BYTE* message, DWORD size)>;
    void SetRequestHook(RequestHook hook);

    void SetPolicy(DWORD requestType, ReplyPolicy policy);
    // Serve clients of this process only (0: everyone), so that libraries in
    // unrelated processes cannot take part.
    void ServeOnlyProcess(DWORD processId) { m_onlyProcess = processId; }
    // Replays the sessions and the marker to every client the moment it
    // connects, unasked (a squatter feeding whoever opens its pipe).
    void AnnounceAtConnect() { m_announceAtConnect = true; }
    // Sends the held replies, oldest first or newest first; answers how many.
    size_t ReleaseHeld(bool newestFirst);
    size_t HeldCount();

    unsigned SubscribeCount();
    unsigned RequestCount(DWORD type);
    size_t SubscriberCount();
    TokenRequestSeen LastTokenRequest();

    bool AcceptClient(HANDLE pipe) override;
    void OnFrame(const ServerConnectionPtr& client, const BYTE* message, DWORD size) override;
    void OnClientConnected(const ServerConnectionPtr& client) override;
    void OnClientGone(const ServerConnectionPtr& client) override;

    static std::vector<BYTE> EventMessage(DWORD event, const SessionPayload& payload);
    static std::vector<BYTE> EndOfListMessage();
    // The replies to a request (also the seeds of the fuzz targets).
    std::vector<BYTE> TokenReply(DWORD requestId, const BYTE* request, DWORD size);
    std::vector<BYTE> EnumerationReply(DWORD requestId);

private:
    struct HeldReply {
        ServerConnectionPtr client;
        std::vector<BYTE> message;
    };

    void Subscribe(const ServerConnectionPtr& client);
    // Every session's connect event, then the marker (m_lock held).
    void SendReplay(const ServerConnectionPtr& client);
    void Reply(const ServerConnectionPtr& client, DWORD type, std::vector<BYTE> message);
    void Broadcast(const std::vector<BYTE>& message);

    CFramedPipeServer m_server;
    std::recursive_mutex m_lock;  // table, subscribers, counters; held while replaying
    std::vector<ServiceSession> m_sessions;
    std::map<unsigned, ServerConnectionPtr> m_subscribers;
    std::map<DWORD, ReplyPolicy> m_policies;
    std::vector<HeldReply> m_held;
    std::map<DWORD, unsigned> m_requestCounts;
    unsigned m_subscribes = 0;
    TokenRequestSeen m_lastToken;
    RequestHook m_hook;
    std::atomic<DWORD> m_onlyProcess{0};
    std::atomic<bool> m_announceAtConnect{false};
};
