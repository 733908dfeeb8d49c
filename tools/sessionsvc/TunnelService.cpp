#include "TunnelService.h"

#include "../cloudbridge/BridgeSource.h"

#include <cstring>

using namespace svcwire;

namespace {

const DWORD kPiece = 64 * 1024;
// Data for one TCP peer is gathered up to this much before it is sent.
const size_t kGatherLimit = 256 * 1024;

void Send(const ServerConnectionPtr& client, const std::string& message, bool wait = false) {
    if (wait)
        client->SendFrameWait(message.data(), static_cast<DWORD>(message.size()));
    else
        client->SendFrame(message.data(), static_cast<DWORD>(message.size()));
}

}  // namespace

// The accept thread holds its own reference, so a listener outlives its removal from m_listeners
// until that thread returns.
struct CTunnelService::Listener {
    ServerConnectionPtr client;
    DWORD port = 0;
    bool transit = false;
    SOCKET socket = INVALID_SOCKET;
    unsigned short tcpPort = 0;
};

// sendLock guards pending and the change of socket to INVALID_SOCKET, which marks the connection
// as ended. The map and the pump thread share ownership, so an entry erased from the map lives
// until its last user lets go.
struct CTunnelService::Connection {
    ServerConnectionPtr client;
    DWORD connId = 0;
    DWORD port = 0;
    SOCKET socket = INVALID_SOCKET;
    // Set when the client closed the connection or went away; the pump then sends no
    // PROXYAPI_CLOSED for it.
    std::atomic<bool> closedByLibrary{false};
    std::mutex sendLock;
    // What data messages brought and the socket has not been given yet: a
    // burst of small messages goes out in one send.
    std::string pending;
};

CTunnelService::CTunnelService(const std::wstring& pipeName) : m_server(L"\\\\.\\pipe\\" + pipeName, this) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
}

CTunnelService::~CTunnelService() { Stop(); }

bool CTunnelService::Start() {
    m_stopping = false;
    return m_server.Start();
}

void CTunnelService::SetStalled(bool stalled) {
    std::lock_guard<std::mutex> guard(m_stallLock);
    m_stalled = stalled;
    m_stallChanged.notify_all();
}

void CTunnelService::Stop() {
    m_stopping = true;
    SetStalled(false);
    m_server.Stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (ListenerPtr& l : m_listeners) closesocket(l->socket);
        for (auto& c : m_connections) EndSocket(c.second);
        m_listeners.clear();
        threads.swap(m_threads);
    }
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> guard(m_lock);
    m_connections.clear();
}

void CTunnelService::EndSocket(const ConnectionPtr& c) {
    // Closing (not only shutting down) wakes a receive blocked on it under
    // Wine; data already sent still goes out first.
    std::lock_guard<std::mutex> guard(c->sendLock);
    // Several paths can end the same connection. The first one closes the socket, later ones
    // return here.
    if (c->socket == INVALID_SOCKET) return;
    SendPending(c.get());
    shutdown(c->socket, SD_SEND);
    closesocket(c->socket);
    c->socket = INVALID_SOCKET;
}

void CTunnelService::Reply(const ServerConnectionPtr& client, const Message& m) { Send(client, Build(m)); }

void CTunnelService::OnFrame(const ServerConnectionPtr& client, const BYTE* message, DWORD size) {
    if (size < kTypedBytes) return;
    {
        // The reader thread waits here: nothing more is taken from the pipe.
        std::unique_lock<std::mutex> guard(m_stallLock);
        m_stallChanged.wait(guard, [this] { return !m_stalled || m_stopping.load(); });
    }
    const Message m = Parse(message, size);
    if (m.type < 32 && (m_silentTypes.load() & (1u << m.type)) && (m.type != kOpen || m.requestId != 0)) return;
    switch (m.type) {
    case kListen:
        OnListen(client, m);
        break;
    case kOpen:
        OnOpen(client, m);
        break;
    case kClosed:
        OnLibraryClosed(m.connId);
        break;
    case kUnlisten:
        OnUnlisten(client, m.portId);
        break;
    case kData:
        if (size >= kHeaderBytes) OnData(m, message + kHeaderBytes, size - kHeaderBytes);
        break;
    case kBandwidth:
        if (size >= kBandwidthBytes) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_bandwidth.emplace_back(m.portId, Get(message, kLimitAt));
        }
        break;
    default:
        break;
    }
}

void CTunnelService::OnListen(const ServerConnectionPtr& client, const Message& m) {
    auto l = std::make_shared<Listener>();
    l->client = client;
    l->port = m.portId & ~kTransitPortBit;
    l->transit = (m.portId & kTransitPortBit) != 0;
    Message reply = Make(kListen, l->port, 0);
    reply.requestId = m.requestId;
    l->socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int alen = sizeof(a);
    if (l->socket == INVALID_SOCKET || bind(l->socket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(l->socket, SOMAXCONN) != 0 || getsockname(l->socket, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        reply.result = WSAGetLastError();
        if (l->socket != INVALID_SOCKET) closesocket(l->socket);
        Reply(client, reply);
        return;
    }
    l->tcpPort = ntohs(a.sin_port);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_listeners.push_back(l);
        m_threads.emplace_back([this, l] { AcceptLoop(l); });
    }
    Reply(client, reply);
}

void CTunnelService::AcceptLoop(ListenerPtr l) {
    for (;;) {
        SOCKET s = accept(l->socket, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;  // the listener was closed
        ConnectionPtr c = AddConnection(l->client, s, l->port);
        if (!c) {
            closesocket(s);
            return;
        }
        Send(l->client, Build(Make(kAccepted, l->port, c->connId)), true);
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping) return;
        m_threads.emplace_back([this, c] { PumpLoop(c); });
    }
}

// Returns null while stopping and leaves the socket with the caller, who has to close it. Ids
// start at 1; an OPEN answer for which no connection was made carries 0.
CTunnelService::ConnectionPtr CTunnelService::AddConnection(const ServerConnectionPtr& client, SOCKET s, DWORD port) {
    auto c = std::make_shared<Connection>();
    c->client = client;
    c->socket = s;
    c->port = port;
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping) return ConnectionPtr();
    c->connId = m_nextConnId++;
    m_connections[c->connId] = c;
    return c;
}

void CTunnelService::OnOpen(const ServerConnectionPtr& client, const Message& m) {
    const bool sync = m.requestId != 0;
    auto answer = [&](DWORD connId, DWORD status) {
        Message a = sync ? Make(kOpen, 0, connId) : Make(kOpen, m.portId, connId, m.openId);
        a.requestId = m.requestId;
        a.result = status;
        Reply(client, a);
    };
    const LONG forced = m_forcedOpen.load();
    if (forced >= 0) {
        answer(0, static_cast<DWORD>(forced));
        return;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(m.portId & 0xFFFF));
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        const DWORD error = WSAGetLastError();
        if (s != INVALID_SOCKET) closesocket(s);
        // A reply carries the error; a notice says "failed" (1).
        answer(0, sync ? error : kOpenNoticeFailed);
        return;
    }
    ConnectionPtr c = AddConnection(client, s, m.portId);
    if (!c) {
        closesocket(s);
        answer(0, ERROR_SERVICE_NOT_ACTIVE);
        return;
    }
    answer(c->connId, 0);
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_stopping) m_threads.emplace_back([this, c] { PumpLoop(c); });
}

void CTunnelService::PumpLoop(ConnectionPtr c) {
    std::vector<char> buf(kHeaderBytes + kPiece);
    const SOCKET s = c->socket;
    for (;;) {
        int n = recv(s, buf.data() + kHeaderBytes, kPiece, 0);
        if (n <= 0) break;
        PutHeader(buf.data(), Make(kData, 0, c->connId), static_cast<DWORD>(n));
        // Waits while this client's queue is full: the TCP peer waits with it.
        if (!c->client->SendFrameWait(buf.data(), kHeaderBytes + n)) break;
    }
    if (!c->closedByLibrary.load() && !m_stopping) Send(c->client, Build(Make(kClosed, c->port, c->connId)));
    Remove(c->connId);
}

// The returned reference keeps the connection alive, but its socket may be closed by the time the
// caller uses it, so sending code checks the socket again under sendLock.
CTunnelService::ConnectionPtr CTunnelService::Find(DWORD connId) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_connections.find(connId);
    return it == m_connections.end() ? ConnectionPtr() : it->second;
}

void CTunnelService::Remove(DWORD connId) {
    ConnectionPtr c;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_connections.find(connId);
        if (it == m_connections.end()) return;
        c = it->second;
        m_connections.erase(it);
    }
    // Done after m_lock is released, because sending the pending bytes can block on a slow peer.
    EndSocket(c);
}

// send may take only part: of 100000 bytes it might accept 65536, and the next round offers the
// other 34464. After an error the rest is dropped, as pending is cleared either way.
void CTunnelService::SendPending(Connection* c) {
    size_t done = 0;
    while (done < c->pending.size() && c->socket != INVALID_SOCKET) {
        int n = send(c->socket, c->pending.data() + done, static_cast<int>(c->pending.size() - done), 0);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    c->pending.clear();
}

void CTunnelService::OnData(const Message& m, const BYTE* payload, DWORD size) {
    ConnectionPtr c = Find(m.connId);
    if (!c) return;
    std::lock_guard<std::mutex> guard(c->sendLock);
    if (c->socket == INVALID_SOCKET) return;
    c->pending.append(reinterpret_cast<const char*>(payload), size);
    if (c->pending.size() >= kGatherLimit) SendPending(c.get());
}

void CTunnelService::OnReadIdle(const ServerConnectionPtr& client) {
    std::vector<ConnectionPtr> mine;
    {
        // The connections are collected under m_lock and served after it is released, so one slow
        // peer does not hold up everything else that needs the lock.
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& c : m_connections)
            if (c.second->client == client) mine.push_back(c.second);
    }
    for (ConnectionPtr& c : mine) {
        std::lock_guard<std::mutex> guard(c->sendLock);
        if (!c->pending.empty()) SendPending(c.get());
    }
}

void CTunnelService::OnLibraryClosed(DWORD connId) {
    ConnectionPtr c = Find(connId);
    if (!c) return;
    // Set before the socket closes; otherwise the pump could wake first and report the close back
    // to the client that asked for it.
    c->closedByLibrary = true;
    EndSocket(c);
}

// Removes the first listener of this client on that port. Closing its socket ends the accept
// thread, while connections already accepted carry on.
void CTunnelService::OnUnlisten(const ServerConnectionPtr& client, DWORD port) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        if ((*it)->client == client && (*it)->port == port) {
            closesocket((*it)->socket);
            m_listeners.erase(it);
            return;
        }
    }
}

// Closes the client's listeners and connections. The connections stay in the map until their pumps
// remove them.
void CTunnelService::OnClientGone(const ServerConnectionPtr& client) {
    std::vector<ConnectionPtr> gone;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_listeners.begin(); it != m_listeners.end();) {
            if ((*it)->client == client) {
                closesocket((*it)->socket);
                it = m_listeners.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& c : m_connections)
            if (c.second->client == client) gone.push_back(c.second);
    }
    for (ConnectionPtr& c : gone) {
        c->closedByLibrary = true;
        EndSocket(c);
    }
}

// False means an unknown id. After true the id can still show up in Connections() for a moment,
// until the pump has removed it.
bool CTunnelService::CloseConnection(DWORD connId) {
    ConnectionPtr c = Find(connId);
    if (!c) return false;
    // The pump sees the end and sends PROXYAPI_CLOSED after the data it relayed.
    EndSocket(c);
    return true;
}

void CTunnelService::SendAccepted(DWORD port, DWORD connId, DWORD status) {
    const std::string bytes = Build(Make(kAccepted, port, connId, 0, status));
    for (const ServerConnectionPtr& c : m_server.Clients()) Send(c, bytes);
}

void CTunnelService::SendCloudConfig(DWORD connId) {
    const std::string bytes = Build(Make(kCloudConfig, 0, connId));
    for (const ServerConnectionPtr& c : m_server.Clients()) Send(c, bytes);
}

void CTunnelService::SendCloudData(DWORD connId, DWORD length, const std::string& file, unsigned long long offset) {
    std::string body(4, '\0');
    Put(&body[0], 0, length);
    body += bridgesource::MakeBridgeSource(file, offset);
    const std::string bytes = Build(Make(kCloudData, 0, connId), body.data(), static_cast<DWORD>(body.size()));
    ConnectionPtr c = Find(connId);
    if (c) Send(c->client, bytes, true);
}

// OnListen stores a listener before replying, so its port is listed here by the time the client
// has its answer.
std::vector<std::pair<DWORD, unsigned short>> CTunnelService::ListenPorts() {
    std::vector<std::pair<DWORD, unsigned short>> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const ListenerPtr& l : m_listeners) out.emplace_back(l->port, l->tcpPort);
    return out;
}

std::vector<std::pair<DWORD, unsigned short>> CTunnelService::TransitPorts() {
    std::vector<std::pair<DWORD, unsigned short>> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const ListenerPtr& l : m_listeners)
        if (l->transit) out.emplace_back(l->port, l->tcpPort);
    return out;
}

std::vector<std::pair<DWORD, DWORD>> CTunnelService::Connections() {
    std::vector<std::pair<DWORD, DWORD>> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& c : m_connections) out.emplace_back(c.first, c.second->port);
    return out;
}

// Returns a copy in order of arrival. Repeated limits for one port stay separate entries, and
// reading does not clear them.
std::vector<std::pair<DWORD, DWORD>> CTunnelService::BandwidthRecords() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bandwidth;
}
