// Server end of a framed service pipe: owns the named pipe, accepts any
// number of clients (one reader thread each) and hands every received frame
// to a handler. The session protocol sits on it; per-session tunnel pipes can
// sit on further instances of it with a handler of their own.
#pragma once

#include "ServicePipeSecurity.h"
#include "common/OwnedHandle.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CFramedPipeServer;

// One connected client. Shared by the server's list, its reader thread and
// whoever sends to it; sends after the client went fail quietly.
//
// What is sent goes into the client's own queue and is written by the
// client's sender thread, so a client that stops reading holds up nobody
// but itself: no sender waits on its pipe under a lock of the service.
class CServerConnection {
public:
    // A client whose queue would hold more than this is dropped (it stopped reading).
    static const size_t kDropQueuedBytes = 64u * 1024 * 1024;
    // SendFrameWait waits while the queue holds more than this.
    static const size_t kWaitQueuedBytes = 4u * 1024 * 1024;

    CServerConnection(HANDLE pipe, unsigned id);
    ~CServerConnection();
    CServerConnection(const CServerConnection&) = delete;
    CServerConnection& operator=(const CServerConnection&) = delete;

    unsigned Id() const { return m_id; }
    // A frame: 32-bit length, then the message. Frames from several threads
    // stay whole and keep their order. Never waits.
    bool SendFrame(const void* message, DWORD size);
    // The same, waiting while the client's queue is full (data a service
    // relays: its source waits instead of the service's memory growing).
    bool SendFrameWait(const void* message, DWORD size);
    // Bytes exactly as given (for misbehaving on purpose).
    bool SendRaw(const void* bytes, DWORD size);
    size_t QueuedBytes();
    // Disconnects the client; its reader thread ends.
    void Drop();
    bool IsOpen() const { return !m_closed.load(); }

private:
    friend class CFramedPipeServer;
    bool WriteAll(const void* bytes, DWORD size);
    bool Enqueue(std::string bytes, bool wait);
    void SenderLoop();
    // Reader side; returns false when the client is gone.
    bool ReadSome(BYTE* buffer, DWORD size, DWORD* got);
    void CloseFromReader();

    OwnedHandle m_pipe;
    OwnedHandle m_stop;  // manual-reset: drop requested
    OwnedHandle m_readEvent;
    OwnedHandle m_writeEvent;
    unsigned m_id;
    std::atomic<bool> m_closed{false};
    std::mutex m_queueLock;
    std::condition_variable m_queueChanged;
    std::deque<std::string> m_queue;
    size_t m_queued = 0;
    bool m_sending = false;
    std::thread m_sender;
};

using ServerConnectionPtr = std::shared_ptr<CServerConnection>;

class IFrameHandler {
public:
    virtual ~IFrameHandler() = default;
    // A client just connected on pipe; false turns it away.
    virtual bool AcceptClient(HANDLE /*pipe*/) { return true; }
    virtual void OnClientConnected(const ServerConnectionPtr&) {}
    // On the client's reader thread; message holds size bytes (size may be 0).
    virtual void OnFrame(const ServerConnectionPtr& client, const BYTE* message, DWORD size) = 0;
    // On the reader thread, each time every frame read so far was handed
    // on and the reader is about to wait for more.
    virtual void OnReadIdle(const ServerConnectionPtr&) {}
    virtual void OnClientGone(const ServerConnectionPtr&) {}
};

class CFramedPipeServer {
public:
    // fullName: "\\.\pipe\..." as clients open it.
    CFramedPipeServer(std::wstring fullName, IFrameHandler* handler);
    ~CFramedPipeServer();
    CFramedPipeServer(const CFramedPipeServer&) = delete;
    CFramedPipeServer& operator=(const CFramedPipeServer&) = delete;

    // The pipe exists when Start returns true (clients can open it at once).
    bool Start();
    // Drops every client and joins every thread.
    void Stop();
    void DropAll();
    std::vector<ServerConnectionPtr> Clients();
    size_t ClientCount();
    const std::wstring& Name() const { return m_name; }
    // Before Start: make the pipe with the default descriptor and without
    // claiming the name first, as a process that squats the name would.
    void UseDefaultDescriptor() { m_defaultDescriptor = true; }
    // Clients accepted and frames received since the server was made.
    unsigned AcceptedCount() const { return m_accepted.load(); }
    unsigned FrameCount() const { return m_frames.load(); }

private:
    HANDLE CreateInstance(bool first);
    void AcceptLoop(HANDLE firstInstance);
    void ReadLoop(ServerConnectionPtr client);
    void JoinFinished(bool all);

    struct ClientThread {
        ServerConnectionPtr client;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::wstring m_name;
    IFrameHandler* m_handler;
    OwnedHandle m_stop;
    std::thread m_acceptThread;
    std::mutex m_lock;
    std::vector<ClientThread> m_clients;
    unsigned m_nextId = 1;
    bool m_started = false;
    bool m_defaultDescriptor = false;
    ServicePipeSecurity m_security;
    ServicePipeSecurity m_adminSecurity{ServicePipeSecurity::kAdministratorsSddl};
    bool m_asAdministrators = false;  // accept thread (and Start) only
    std::atomic<unsigned> m_accepted{0};
    std::atomic<unsigned> m_frames{0};
};
