// A pipe client that records what reaches it, and a scripted service whose
// replies the test writes by hand.
#pragma once

#include "pipe/PipeMessages.h"
#include "pipe/SinglePipeClientEx.h"

#include "FramedPipeServer.h"
#include "helpers/TestEnv.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// RecordingClient is the client under test with its callbacks turned into records, and
// ScriptedService is the pipe server it talks to. A frame reaching the service goes through
// OnFrame into requests, where a test waits for it, fetches it with its connection and answers by
// hand, unless echo makes OnFrame answer at once. What the service sends unasked comes back
// through OnNotification. Callbacks and tests share the vectors, so each class guards its own with
// a lock.
class RecordingClient : public CSinglePipeClientEx {
public:
    explicit RecordingClient(const std::wstring& name) : CSinglePipeClientEx(name.c_str(), FALSE, -1, nullptr) {}
    ~RecordingClient() override { Stop(); }

    BOOL OnConnected() override {
        ++connected;
        return TRUE;
    }
    void OnNotification(const void* msg) override {
        // The size comes from the message's own first field, not from the frame that carried it.
        DWORD length = pipewire::ReadDword(msg, 0);
        std::lock_guard<std::mutex> guard(lock);
        notifications.emplace_back(static_cast<const char*>(msg), length);
    }
    std::vector<std::string> Notifications() {
        std::lock_guard<std::mutex> guard(lock);
        return notifications;
    }

    std::atomic<int> connected{0};
    std::mutex lock;
    std::vector<std::string> notifications;
};

// Message bytes: header, then body.
inline std::string Message(DWORD requestId, DWORD type, const std::string& body = std::string(), DWORD length = 0) {
    // A length of 0 means "work it out", so the body "abc" gives 19; any other value is written as
    // it stands, which lets a test forge a wrong Length.
    std::string m(16, '\0');
    PipeMessageHeader h = {};
    h.Length = length ? length : static_cast<DWORD>(16 + body.size());
    h.RequestId = requestId;
    h.Type = type;
    memcpy(&m[0], &h, sizeof(h));
    return m + body;
}

inline DWORD RequestIdOf(const std::string& m) { return pipewire::ReadDword(m.data(), 4); }

class ScriptedService : public IFrameHandler {
public:
    struct Request {
        ServerConnectionPtr client;
        std::string message;
    };

    explicit ScriptedService(const std::wstring& name) : server(L"\\\\.\\pipe\\" + name, this) {}
    // The server stops before the members go, because OnFrame uses requests and lock.
    ~ScriptedService() override { server.Stop(); }

    void OnFrame(const ServerConnectionPtr& client, const BYTE* message, DWORD size) override {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(Request{client, std::string(reinterpret_cast<const char*>(message), size)});
        if (echo) {
            // The reply carries the request's id so that the client can pair them.
            std::string reply = Message(RequestIdOf(requests.back().message), 0, "echo:" + requests.back().message.substr(16));
            client->SendFrame(reply.data(), static_cast<DWORD>(reply.size()));
        }
    }
    bool WaitForRequests(size_t n, unsigned ms) {
        return testenv::WaitFor([&] {
            // The lock is taken anew for each look, so OnFrame can add requests between looks.
            std::lock_guard<std::mutex> guard(lock);
            return requests.size() >= n;
        }, ms);
    }
    Request At(size_t i) {
        std::lock_guard<std::mutex> guard(lock);
        return requests.at(i);
    }
    void SendToAll(const std::string& message) {
        for (auto& c : server.Clients()) c->SendFrame(message.data(), static_cast<DWORD>(message.size()));
    }
    void SendRawToAll(const std::string& bytes) {
        for (auto& c : server.Clients()) c->SendRaw(bytes.data(), static_cast<DWORD>(bytes.size()));
    }

    CFramedPipeServer server;
    std::mutex lock;
    std::vector<Request> requests;
    bool echo = false;
};
