#include "FramedPipeServer.h"

#include <cstring>

namespace {

const DWORD kBufferSize = 64 * 1024;

}  // namespace

// ---- CServerConnection ----

CServerConnection::CServerConnection(HANDLE pipe, unsigned id)
    : m_pipe(pipe),
      m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_readEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_writeEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_id(id) {
    // Started in the body, once the events exist, because SenderLoop may need them at once.
    m_sender = std::thread([this] { SenderLoop(); });
}

CServerConnection::~CServerConnection() {
    SetEvent(m_stop.get());
    {
        // m_closed changes under the lock, so the sender cannot test its wait condition just
        // before the change and then sleep through the notify.
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_closed.store(true);
    }
    m_queueChanged.notify_all();
    if (m_sender.joinable()) m_sender.join();
}

bool CServerConnection::Enqueue(std::string bytes, bool wait) {
    std::unique_lock<std::mutex> lock(m_queueLock);
    // The threshold looks at what is queued already, not at the new frame. With 3 MiB queued, a 10
    // MiB frame goes in at once and makes 13 MiB; the next waiting caller then sleeps until the
    // sender is back at 4 MiB or the connection closes.
    if (wait) m_queueChanged.wait(lock, [this] { return m_closed.load() || m_queued <= kWaitQueuedBytes; });
    if (m_closed.load()) return false;
    if (m_queued + bytes.size() > kDropQueuedBytes) {
        // It stopped reading long ago: drop it rather than hold its backlog.
        lock.unlock();
        Drop();
        return false;
    }
    m_queued += bytes.size();
    m_queue.push_back(std::move(bytes));
    m_queueChanged.notify_all();
    return true;
}

void CServerConnection::SenderLoop() {
    for (;;) {
        std::string next;
        {
            std::unique_lock<std::mutex> lock(m_queueLock);
            m_sending = false;
            m_queueChanged.notify_all();
            m_queueChanged.wait(lock, [this] { return m_closed.load() || !m_queue.empty(); });
            // Closing wins over a backlog: frames still queued are discarded, not written.
            if (m_closed.load()) return;
            next = std::move(m_queue.front());
            m_queue.pop_front();
            m_sending = true;
        }
        const bool ok = WriteAll(next.data(), static_cast<DWORD>(next.size()));
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            // Subtracted only after the write, so the frame in flight still counts towards both
            // queue limits.
            m_queued -= next.size();
        }
        m_queueChanged.notify_all();
        if (!ok) {
            // With no sender left the queue can't drain. Drop makes the reader end and set
            // m_closed, which also releases callers waiting in Enqueue.
            Drop();
            return;
        }
    }
}

size_t CServerConnection::QueuedBytes() {
    std::lock_guard<std::mutex> guard(m_queueLock);
    return m_queued;
}

bool CServerConnection::WriteAll(const void* bytes, DWORD size) {
    const BYTE* p = static_cast<const BYTE*>(bytes);
    while (size > 0) {
        OVERLAPPED ov = {};
        ov.hEvent = m_writeEvent.get();
        ResetEvent(m_writeEvent.get());
        DWORD done = 0;
        if (!WriteFile(m_pipe.get(), p, size, nullptr, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return false;
            HANDLE waits[2] = {m_writeEvent.get(), m_stop.get()};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIo(m_pipe.get());
                // CancelIo only asks for the cancel. The kernel may use ov, which lives on this
                // stack, until the write has really ended, so wait for that before returning.
                GetOverlappedResult(m_pipe.get(), &ov, &done, TRUE);
                return false;
            }
        }
        if (!GetOverlappedResult(m_pipe.get(), &ov, &done, TRUE)) return false;
        p += done;
        size -= done;
    }
    return true;
}

namespace {

// The prefix is the size in native byte order and doesn't count itself: a 600-byte message starts
// with 58 02 00 00 and takes 604 bytes. A size of 0 gives a bare prefix, and message may then be
// null.
std::string FrameOf(const void* message, DWORD size) {
    std::string frame(reinterpret_cast<const char*>(&size), 4);
    if (size) frame.append(static_cast<const char*>(message), size);
    return frame;
}

}  // namespace

bool CServerConnection::SendFrame(const void* message, DWORD size) { return Enqueue(FrameOf(message, size), false); }

bool CServerConnection::SendFrameWait(const void* message, DWORD size) { return Enqueue(FrameOf(message, size), true); }

bool CServerConnection::SendRaw(const void* bytes, DWORD size) {
    return Enqueue(std::string(static_cast<const char*>(bytes), size), false);
}

// Only signals, so it can be called under a lock. It breaks off a pending read or write; a sender
// idle on its queue wakes later, when the reader runs CloseFromReader.
void CServerConnection::Drop() { SetEvent(m_stop.get()); }

bool CServerConnection::ReadSome(BYTE* buffer, DWORD size, DWORD* got) {
    *got = 0;
    // A client that always has data ready never gets to the wait below, so a drop has to be
    // noticed here.
    if (WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) return false;
    OVERLAPPED ov = {};
    ov.hEvent = m_readEvent.get();
    ResetEvent(m_readEvent.get());
    if (!ReadFile(m_pipe.get(), buffer, size, nullptr, &ov)) {
        DWORD err = GetLastError();
        if (err == ERROR_MORE_DATA) return GetOverlappedResult(m_pipe.get(), &ov, got, TRUE) || GetLastError() == ERROR_MORE_DATA;
        if (err != ERROR_IO_PENDING) return false;
        HANDLE waits[2] = {m_readEvent.get(), m_stop.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIo(m_pipe.get());
            GetOverlappedResult(m_pipe.get(), &ov, got, TRUE);
            return false;
        }
    }
    return GetOverlappedResult(m_pipe.get(), &ov, got, TRUE) != FALSE;
}

// Last use of the pipe, on the reader thread, when no read is pending. The sender is joined before
// the handle is closed because it may still be inside WriteAll.
void CServerConnection::CloseFromReader() {
    SetEvent(m_stop.get());  // ends a write that waits on a client that stopped reading
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_closed.store(true);
    }
    m_queueChanged.notify_all();
    if (m_sender.joinable()) m_sender.join();
    // No flush: a dropped client is meant to see the pipe break at once.
    DisconnectNamedPipe(m_pipe.get());
    m_pipe.reset();
}

// ---- CFramedPipeServer ----

CFramedPipeServer::CFramedPipeServer(std::wstring fullName, IFrameHandler* handler)
    : m_name(std::move(fullName)), m_handler(handler) {}

CFramedPipeServer::~CFramedPipeServer() { Stop(); }

HANDLE CFramedPipeServer::CreateInstance(bool first) {
    // The first instance must be the pipe's first: a name someone else holds
    // already is not served (their pipe would take some of the clients).
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (m_defaultDescriptor)
        return CreateNamedPipeW(m_name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, nullptr);
    if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    if (!m_asAdministrators) {
        pipe = CreateNamedPipeW(m_name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, m_security.get());
        // Outside LocalSystem, Windows lets an elevated process give its
        // objects to the Administrators group only.
        if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_INVALID_OWNER) return pipe;
        m_asAdministrators = true;
    }
    return CreateNamedPipeW(m_name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, m_adminSecurity.get());
}

bool CFramedPipeServer::Start() {
    if (m_started) return true;
    HANDLE first = CreateInstance(true);
    if (first == INVALID_HANDLE_VALUE) return false;
    m_stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_started = true;
    m_acceptThread = std::thread([this, first] { AcceptLoop(first); });
    return true;
}

void CFramedPipeServer::AcceptLoop(HANDLE firstInstance) {
    OwnedHandle connectedEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE connected = connectedEvent.get();
    OwnedHandle pipe(firstInstance);
    while (pipe.valid()) {
        HANDLE instance = pipe.get();
        OVERLAPPED ov = {};
        ov.hEvent = connected;
        ResetEvent(connected);
        bool ok = ConnectNamedPipe(instance, &ov) != FALSE;
        if (!ok) {
            DWORD err = GetLastError();
            if (err == ERROR_PIPE_CONNECTED) {
                ok = true;
            } else if (err == ERROR_IO_PENDING) {
                HANDLE waits[2] = {connected, m_stop.get()};
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
                    DWORD ignored;
                    ok = GetOverlappedResult(instance, &ov, &ignored, FALSE) != FALSE;
                } else {
                    CancelIo(instance);
                    DWORD ignored;
                    GetOverlappedResult(instance, &ov, &ignored, TRUE);
                    break;
                }
            }
        }
        if (ok) ++m_accepted;
        // The next instance listens before this client is taken on: a client
        // that comes meanwhile finds the pipe busy and waits only the pipe's
        // default 50 ms, which a busy machine overran.
        OwnedHandle next;
        if (ok) next.reset(CreateInstance(false));
        if (ok && !m_handler->AcceptClient(instance)) {
            DisconnectNamedPipe(instance);
            ok = false;
        }
        if (!ok) {
            pipe.reset();
        } else {
            std::lock_guard<std::mutex> guard(m_lock);
            auto client = std::make_shared<CServerConnection>(pipe.release(), m_nextId++);
            auto done = std::make_shared<std::atomic<bool>>(false);
            m_handler->OnClientConnected(client);
            ClientThread entry;
            entry.client = client;
            entry.done = done;
            entry.thread = std::thread([this, client, done] {
                ReadLoop(client);
                done->store(true);
            });
            m_clients.push_back(std::move(entry));
        }
        JoinFinished(false);
        if (WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) break;
        if (next.valid()) {
            pipe = std::move(next);
        } else {
            pipe.reset(CreateInstance(false));
        }
    }
}

void CFramedPipeServer::ReadLoop(ServerConnectionPtr client) {
    std::vector<BYTE> stage(kBufferSize);
    std::vector<BYTE> message;
    DWORD start = 0, end = 0;
    auto fill = [&](DWORD need) -> bool {
        if (end - start >= need) return true;
        if (start > 0) {
            memmove(stage.data(), stage.data() + start, end - start);
            end -= start;
            start = 0;
        }
        if (stage.size() < need) stage.resize(need);
        while (end < need) {
            m_handler->OnReadIdle(client);
            DWORD got = 0;
            if (!client->ReadSome(stage.data() + end, static_cast<DWORD>(stage.size()) - end, &got)) return false;
            end += got;
        }
        return true;
    };
    for (;;) {
        if (!fill(4)) break;
        DWORD length;
        memcpy(&length, stage.data() + start, 4);
        start += 4;
        // A frame the stand-in cannot hold is a broken client, not a reason to fall over.
        if (length > 64u * 1024 * 1024) break;
        if (!fill(length)) break;
        message.assign(stage.begin() + start, stage.begin() + start + length);
        start += length;
        ++m_frames;
        m_handler->OnFrame(client, message.data(), length);
    }
    client->CloseFromReader();
    m_handler->OnClientGone(client);
}

void CFramedPipeServer::JoinFinished(bool all) {
    std::vector<ClientThread> finished;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if (all || it->done->load()) {
                finished.push_back(std::move(*it));
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside m_lock, since a reader that is still finishing may call into the handler,
    // which may ask for Clients().
    for (ClientThread& t : finished) {
        t.client->Drop();
        if (t.thread.joinable()) t.thread.join();
    }
}

// Must not run on a reader thread, which would join itself. The accept thread goes first, so no
// client can be added after the list is emptied.
void CFramedPipeServer::Stop() {
    if (!m_started) return;
    SetEvent(m_stop.get());
    if (m_acceptThread.joinable()) m_acceptThread.join();
    JoinFinished(true);
    m_stop.reset();
    m_started = false;
}

void CFramedPipeServer::DropAll() {
    for (const ServerConnectionPtr& c : Clients()) c->Drop();
}

// A snapshot: a client may close right after, but its pointer stays usable. One that was just
// dropped is still listed until its reader has closed it.
std::vector<ServerConnectionPtr> CFramedPipeServer::Clients() {
    std::vector<ServerConnectionPtr> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const ClientThread& t : m_clients)
        if (!t.done->load() && t.client->IsOpen()) out.push_back(t.client);
    return out;
}

size_t CFramedPipeServer::ClientCount() { return Clients().size(); }
