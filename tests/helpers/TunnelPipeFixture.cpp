/*
 * Plays the server end of the tunnel pipe: it records what clients send and answers their listen
 * and open requests. OnFrame stores a message first, then offers it to the hook, and gives the
 * built-in answer only if the hook did not return true. Tests meanwhile poll the recorded messages
 * through the WaitFor methods. m_lock guards the message list, the hook, the pause flag and the
 * connection id counter, as readers and test code use them from different threads.
 */
#include "helpers/TunnelPipeFixture.h"

#include "helpers/TestEnv.h"

#include <cstring>

namespace tunneltest {

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The prefix is the message length in 4 bytes, low byte first, not counting itself: "abc" becomes
// 03 00 00 00 and then the three letters.
std::string Frame(const std::string& message) {
    DWORD n = static_cast<DWORD>(message.size());
    return Bytes(&n, 4) + message;
}

std::string Message(DWORD type, DWORD portId, DWORD connId, DWORD status, DWORD openId, const std::string& body,
                    DWORD requestId) {
    // The header carries the body's size; status and request id are filled in afterwards because
    // MakeHeader does not take them.
    TunnelMessage m = tunnelwire::MakeHeader(type, portId, connId, openId, static_cast<DWORD>(body.size()));
    m.dwStatus = status;
    m.RequestId = requestId;
    return Bytes(&m, sizeof(m)) + body;
}

TunnelPipeFixture::TunnelPipeFixture(const std::wstring& pipeName) : m_server(L"\\\\.\\pipe\\" + pipeName, this) {}

TunnelPipeFixture::~TunnelPipeFixture() {
    // A reader held by PauseReading would otherwise still be waiting inside OnFrame while the
    // server stops.
    PauseReading(false);
    m_server.Stop();
}

bool TunnelPipeFixture::WaitForClients(size_t n, unsigned timeoutMs) {
    return testenv::WaitFor([&] { return m_server.ClientCount() >= n; }, timeoutMs);
}

void TunnelPipeFixture::SetHook(Hook hook) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_hook = std::move(hook);
}

void TunnelPipeFixture::PauseReading(bool pause) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_paused = pause;
    m_cv.notify_all();
}

bool TunnelPipeFixture::SendToAll(const std::string& message) { return SendRawToAll(Frame(message)); }

bool TunnelPipeFixture::SendToAllWait(const std::string& message) {
    // The send stands left of the || in the loop, so every client is tried even after one
    // succeeded. The result is true if at least one send worked, and false with no clients.
    bool any = false;
    for (const ServerConnectionPtr& c : m_server.Clients())
        any = c->SendFrameWait(message.data(), static_cast<DWORD>(message.size())) || any;
    return any;
}

// Sends the bytes as given, with no length prefix, so a caller can also send partial or malformed
// frames.
bool TunnelPipeFixture::SendRawToAll(const std::string& bytes) {
    bool any = false;
    for (const ServerConnectionPtr& c : m_server.Clients())
        any = c->SendRaw(bytes.data(), static_cast<DWORD>(bytes.size())) || any;
    return any;
}

// Returns a copy, which the caller can walk through while readers go on adding messages.
std::vector<Received> TunnelPipeFixture::Messages() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
}

std::vector<Received> TunnelPipeFixture::MessagesOfType(DWORD type) {
    std::vector<Received> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Received& r : m_messages)
        if (r.header.Type == type) out.push_back(r);
    return out;
}

size_t TunnelPipeFixture::Count(DWORD type) { return MessagesOfType(type).size(); }

bool TunnelPipeFixture::WaitForCount(DWORD type, size_t n, unsigned timeoutMs) {
    return testenv::WaitFor([&] { return Count(type) >= n; }, timeoutMs);
}

std::string TunnelPipeFixture::DataFor(DWORD connId) {
    std::string out;
    std::lock_guard<std::mutex> guard(m_lock);
    // Messages shorter than a header are skipped; append would throw for an offset past the end of
    // the string.
    for (const Received& r : m_messages)
        if (r.header.Type == PROXYAPI_DATA && r.header.dwConnId == connId && r.bytes.size() >= tunnelwire::kHeaderSize)
            out.append(r.bytes, tunnelwire::kHeaderSize, std::string::npos);
    return out;
}

// Keeps one entry per message, so it shows how the data was split, which DataFor hides: payloads
// of 10 and 5 bytes give {10, 5} here and 15 joined bytes there.
std::vector<size_t> TunnelPipeFixture::DataSizesFor(DWORD connId) {
    std::vector<size_t> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Received& r : m_messages)
        if (r.header.Type == PROXYAPI_DATA && r.header.dwConnId == connId && r.bytes.size() >= tunnelwire::kHeaderSize)
            out.push_back(r.bytes.size() - tunnelwire::kHeaderSize);
    return out;
}

// Counts from the last ClearMessages, so data of earlier steps still adds to the total.
bool TunnelPipeFixture::WaitForData(DWORD connId, size_t bytes, unsigned timeoutMs) {
    return testenv::WaitFor([&] { return DataFor(connId).size() >= bytes; }, timeoutMs);
}

bool TunnelPipeFixture::ClosedByLibrary(DWORD connId) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Received& r : m_messages)
        if (r.header.Type == PROXYAPI_CLOSED && r.header.dwConnId == connId) return true;
    return false;
}

void TunnelPipeFixture::ClearMessages() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.clear();
}

void TunnelPipeFixture::OnFrame(const ServerConnectionPtr& client, const BYTE* message, DWORD size) {
    Received r;
    // A message shorter than the header leaves the remaining fields zero; r.bytes keeps exactly
    // what arrived.
    memset(&r.header, 0, sizeof(r.header));
    memcpy(&r.header, message, size < sizeof(r.header) ? size : sizeof(r.header));
    r.bytes.assign(reinterpret_cast<const char*>(message), size);
    Hook hook;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Holding this client's reader here keeps the pipe unread.
        m_cv.wait(lock, [this] { return !m_paused; });
        m_messages.push_back(r);
        // The hook is copied under the lock but called after it is released. It can therefore call
        // methods such as Messages or SetHook, which take the same non-recursive mutex.
        hook = m_hook;
    }
    m_cv.notify_all();
    if (hook && hook(client, r)) return;
    const TunnelMessage& m = r.header;
    if (m.Type == PROXYAPI_LISTEN && m.RequestId != 0) {
        // The reply echoes the request id and gives the port id with the transit flag cleared.
        std::string reply = Message(PROXYAPI_LISTEN, m.portId & ~tunnelwire::kTransitPortFlag, 0, 0, 0, "", m.RequestId);
        client->SendFrame(reply.data(), static_cast<DWORD>(reply.size()));
    } else if (m.Type == PROXYAPI_OPEN) {
        DWORD connId;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // A held open returns before an id is taken, so it uses up no connection id.
            if (m.RequestId == 0 && m_holdAsyncOpens) return;
            connId = m_nextConnId++;
        }
        const DWORD status = m_openStatus;
        // An open with a request id, say 7, is answered with that id and with port and open id 0.
        // One with request id 0 is matched by its port and dwOpenId instead, so both are echoed.
        std::string answer = m.RequestId != 0 ? Message(PROXYAPI_OPEN, 0, connId, status, 0, "", m.RequestId)
                                              : Message(PROXYAPI_OPEN, m.portId, connId, status, m.dwOpenId);
        client->SendFrame(answer.data(), static_cast<DWORD>(answer.size()));
    }
}

}  // namespace tunneltest
