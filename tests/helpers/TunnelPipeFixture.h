// In-process stand-in for one session's tunnel pipe, scripted by the test:
// it records every message the library sends, answers listens and opens by
// itself (or as a hook says), and sends whatever notifications, data and
// malformed frames the test asks for.
#pragma once

#include "FramedPipeServer.h"
#include "tunnels/TunnelMessages.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tunneltest {

// One message as received, bytes included.
struct Received {
    TunnelMessage header;
    std::string bytes;
};

std::string Bytes(const void* p, size_t n);
std::string Frame(const std::string& message);
// A message: the 32-byte header (Length fitted to the body) and the body.
std::string Message(DWORD type, DWORD portId, DWORD connId, DWORD status, DWORD openId, const std::string& body = "",
                    DWORD requestId = 0);

class TunnelPipeFixture : public IFrameHandler {
public:
    explicit TunnelPipeFixture(const std::wstring& pipeName);
    ~TunnelPipeFixture() override;

    bool Start() { return m_server.Start(); }
    void Stop() { m_server.Stop(); }
    CFramedPipeServer& Server() { return m_server; }
    bool WaitForClients(size_t n, unsigned timeoutMs);

    // Sees every message first; true when it dealt with it (answered or swallowed).
    using Hook = std::function<bool(const ServerConnectionPtr&, const Received&)>;
    void SetHook(Hook hook);
    // Status of the answers to opens (reply or notification); 0 by default.
    void SetOpenStatus(DWORD status) { m_openStatus = status; }
    // Opens without reply are recorded but not answered.
    void HoldAsyncOpens(bool hold) { m_holdAsyncOpens = hold; }
    // The reader stops taking frames from the pipe until resumed.
    void PauseReading(bool pause);

    // To every client.
    bool SendToAll(const std::string& message);
    bool SendRawToAll(const std::string& bytes);
    // Waits while a client's send queue is full (a sender the library holds back waits too).
    bool SendToAllWait(const std::string& message);
    bool Data(DWORD connId, const std::string& payload) {
        return SendToAllWait(Message(PROXYAPI_DATA, 0, connId, 0, 0, payload));
    }
    bool Closed(DWORD connId, DWORD port = 0) { return SendToAll(Message(PROXYAPI_CLOSED, port, connId, 0, 0)); }
    bool Accepted(DWORD port, DWORD connId, DWORD status = 0) {
        return SendToAll(Message(PROXYAPI_ACCEPTED, port, connId, status, 0));
    }

    std::vector<Received> Messages();
    std::vector<Received> MessagesOfType(DWORD type);
    size_t Count(DWORD type);
    // Waits until n messages of the type arrived.
    bool WaitForCount(DWORD type, size_t n, unsigned timeoutMs);
    // The payloads of the PROXYAPI_DATA messages for one connection, joined,
    // and each one's size, in arrival order.
    std::string DataFor(DWORD connId);
    std::vector<size_t> DataSizesFor(DWORD connId);
    bool WaitForData(DWORD connId, size_t bytes, unsigned timeoutMs);
    // Whether the library sent PROXYAPI_CLOSED for the connection.
    bool ClosedByLibrary(DWORD connId);
    void ClearMessages();
    // The connection id the fixture gave the n-th answered open (0-based).
    DWORD ConnIdOfOpen(size_t n) const { return kFirstConnId + static_cast<DWORD>(n); }
    static const DWORD kFirstConnId = 7000;

    void OnFrame(const ServerConnectionPtr& client, const BYTE* message, DWORD size) override;

private:
    CFramedPipeServer m_server;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Received> m_messages;
    Hook m_hook;
    std::atomic<DWORD> m_openStatus{0};
    std::atomic<bool> m_holdAsyncOpens{false};
    bool m_paused = false;
    DWORD m_nextConnId = kFirstConnId;
};

}  // namespace tunneltest
