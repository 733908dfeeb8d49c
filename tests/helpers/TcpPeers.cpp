#include "helpers/TcpPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <sstream>

namespace tcppeers {

Record LoopbackRecord(DWORD port) {
    ProtocolParameter* p = nullptr;
    // The address is a literal, so no name lookup is involved; failure gives an empty Record,
    // which callers test for.
    if (!DllApi::Get().KsResolveAddressW(KS_PROTOCOL_TCP, L"127.0.0.1", port, &p)) return Record();
    return Record(p);
}

void EventRecorder::Add(KSHANDLE handle, DWORD event) {
    std::lock_guard<std::mutex> g(m_lock);
    // Tick count and thread id are taken inside the callback, so they tell when and on which
    // thread the event was delivered.
    m_events.push_back({handle, event, GetTickCount(), GetCurrentThreadId()});
}

int EventRecorder::Count(DWORD event) const {
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<int>(std::count_if(m_events.begin(), m_events.end(),
                                          [event](const SeenEvent& e) { return e.event == event; }));
}

int EventRecorder::Total() const {
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<int>(m_events.size());
}

std::vector<SeenEvent> EventRecorder::Events() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
}

bool EventRecorder::WaitFor(DWORD event, unsigned timeoutMs, int n) const {
    // Count locks for each poll, leaving Add free to run between polls. Events recorded before the
    // call count too.
    return testenv::WaitFor([&] { return Count(event) >= n; }, timeoutMs);
}

std::string EventRecorder::Describe() const {
    std::ostringstream s;
    s << "events seen:";
    // Events() returns a copy, so the lock is not held while the text is built.
    for (const SeenEvent& e : Events()) s << " [conn=0x" << std::hex << e.handle << std::dec << " ev=" << e.event << "]";
    return s.str();
}

EventRecorder& NewRecorder() {
    static std::mutex lock;
    // A callback may still arrive after its test has ended, and it must find a live recorder. A
    // deque also leaves the references already handed out valid when it grows at the back.
    static std::deque<EventRecorder>* all = new std::deque<EventRecorder>();  // never freed
    std::lock_guard<std::mutex> g(lock);
    all->emplace_back();
    return all->back();
}

void CALLBACK RecordEvent(KSHANDLE handle, DWORD event, DWORD context) {
    // The context is only 32 bits wide, so the recorder's address has to fit in a DWORD to be
    // restored here.
    reinterpret_cast<EventRecorder*>(static_cast<uintptr_t>(context))->Add(handle, event);
}

KSHANDLE ListenOnFreePort(unsigned short* port) {
    // Another process can take the port between finding it free and listening on it, so a failed
    // listen tries a new port, up to ten times. A failed address lookup gives up at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
        unsigned short p = testenv::FreeTcpPort();
        Record rec = LoopbackRecord(p);
        if (!rec) return 0;
        KSHANDLE h = DllApi::Get().KsListenFromW(rec.get());
        if (h != 0) {
            *port = p;
            return h;
        }
    }
    return 0;
}

KSHANDLE ConnectAndWait(unsigned short port, EventRecorder* events, unsigned timeoutMs) {
    DllApi& api = DllApi::Get();
    Record rec = LoopbackRecord(port);
    if (!rec) return 0;
    KSHANDLE h = api.KsConnectTo(rec.get(), TRUE, 1);
    if (h == 0) return 0;
    api.KsRegisterConnectionEventsCallback(h, kAllEvents, RecordEvent, events->Context());
    if (!events->WaitFor(CONN_EVENT_CONNECTED, timeoutMs)) {
        // On a timeout the caller gets 0 and has no handle to close, so the connection is closed
        // here.
        api.KsCloseConnection(h);
        return 0;
    }
    return h;
}

bool MakeDllPair(DllPair* pair) {
    unsigned short port = 0;
    // The order matters: the port is known only once the listener exists, and the accepted handle
    // is asked for after the connector has reported its connection. A step that fails leaves the
    // handles made before it in the pair.
    pair->listener = ListenOnFreePort(&port);
    // EXPECT_NE records the failure but does not leave the function, hence the separate return.
    EXPECT_NE(pair->listener, 0u) << "listen failed, last error " << GetLastError();
    if (pair->listener == 0) return false;
    pair->connector = ConnectAndWait(port, &pair->events);
    EXPECT_NE(pair->connector, 0u) << pair->events.Describe();
    if (pair->connector == 0) return false;
    pair->accepted = DllApi::Get().KsGetConnectionHandle(pair->listener);
    EXPECT_NE(pair->accepted, 0u) << "accept failed, last error " << GetLastError();
    return pair->accepted != 0;
}

std::vector<std::pair<KSHANDLE, KSHANDLE>> ConnectPairs(KSHANDLE listener, unsigned short port, size_t n) {
    std::vector<std::pair<KSHANDLE, KSHANDLE>> pairs;
    for (size_t i = 0; i < n; ++i) {
        KSHANDLE c = ConnectAndWait(port, &NewRecorder());
        EXPECT_NE(c, 0u) << "connection " << i;
        if (c == 0) break;
        KSHANDLE a = DllApi::Get().KsGetConnectionHandle(listener);
        EXPECT_NE(a, 0u) << "accept " << i << " error " << GetLastError();
        if (a == 0) {
            DllApi::Get().KsCloseConnection(c);
            break;
        }
        pairs.emplace_back(c, a);
    }
    return pairs;
}

ListenerWithPairs OpenPairs(size_t n) {
    ListenerWithPairs out;
    out.listener = ListenOnFreePort(&out.port);
    EXPECT_NE(out.listener, 0u) << "listen failed, last error " << GetLastError();
    if (out.listener != 0) out.pairs = ConnectPairs(out.listener, out.port, n);
    return out;
}

DWORD ReadExactly(KSHANDLE h, size_t n, std::vector<char>* out, DWORD timeoutMs) {
    DllApi& api = DllApi::Get();
    // At most 256 KiB is asked for at a time. The extra byte is never requested; it keeps the
    // buffer from being empty when n is 0.
    std::vector<char> buf(std::min<size_t>(n, 256 * 1024) + 1);
    size_t got = 0;
    while (got < n) {
        DWORD want = static_cast<DWORD>(std::min(n - got, buf.size() - 1));
        DWORD count = want;
        if (!api.KsReadData(h, buf.data(), &count, timeoutMs)) return GetLastError();
        // A count of 0 would keep the loop going without progress, and one above want would make
        // the insert run past the bytes asked for.
        if (count == 0 || count > want) return ERROR_INVALID_DATA;
        // Appends to what out already holds, and data read before an error stays there.
        out->insert(out->end(), buf.data(), buf.data() + count);
        got += count;
    }
    return ERROR_SUCCESS;
}

DWORD WriteAll(KSHANDLE h, const void* data, size_t n) {
    // The whole block goes out in one call with a 32-bit count, so n has to fit in a DWORD.
    DWORD count = static_cast<DWORD>(n);
    if (!DllApi::Get().KsWriteData(h, data, &count, 0)) return GetLastError();
    return count == n ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

void RawSocket::reset(SOCKET s) {
    // The socket held so far is closed before the new one is taken, so passing INVALID_SOCKET just
    // closes.
    if (m_s != INVALID_SOCKET) closesocket(m_s);
    m_s = s;
}

namespace {

// A TCP socket bound to a free loopback port; *port gets the port.
SOCKET BindLoopback(unsigned short* port) {
    testenv::EnsureWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return s;
}

}  // namespace

RawListener::RawListener(int backlog) {
    m_socket.reset(BindLoopback(&m_port));
    listen(m_socket.get(), backlog);
}

RawSocket RawListener::Accept(unsigned timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(m_socket.get(), &set);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    timeval tv = {static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
    // Winsock ignores the first argument. Any result but 1 is a timeout or an error, and accept,
    // which could block, is not called.
    if (select(0, &set, nullptr, nullptr, &tv) != 1) return RawSocket();
    return RawSocket(accept(m_socket.get(), nullptr, nullptr));
}

RefusingPort::RefusingPort() { m_socket.reset(BindLoopback(&m_port)); }

RawSocket RawConnect(unsigned short port) {
    testenv::EnsureWinsock();
    RawSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return RawSocket();
    return s;
}

bool RawSendAll(SOCKET s, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // send may take fewer bytes than offered, so the loop goes on from where it stopped. The 1
        // MiB cap keeps the size within an int.
        int sent = send(s, p, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

namespace {

bool WaitReadable(SOCKET s, unsigned timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv = {static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
    // A socket is also readable once the peer has closed or reset it, so callers must look at what
    // recv returns.
    return select(0, &set, nullptr, nullptr, &tv) == 1;
}

}  // namespace

std::vector<char> RawRecv(SOCKET s, size_t n, unsigned timeoutMs) {
    std::vector<char> out;
    std::vector<char> buf(64 * 1024);
    while (out.size() < n) {
        // The timeout applies to each wait and starts again after every piece received. A timeout,
        // a close or an error gives a result shorter than n.
        if (!WaitReadable(s, timeoutMs)) break;
        int got = recv(s, buf.data(), static_cast<int>(std::min(buf.size(), n - out.size())), 0);
        if (got <= 0) break;
        out.insert(out.end(), buf.data(), buf.data() + got);
    }
    return out;
}

bool RawWaitClosed(SOCKET s, unsigned timeoutMs) {
    if (!WaitReadable(s, timeoutMs)) return false;
    char c;
    // Only an orderly close gives 0. Data still waiting makes this false and loses one byte; a
    // reset is false as well.
    return recv(s, &c, 1, 0) == 0;
}

std::thread RawEchoOnce(RawListener* listener) {
    // The thread keeps only the pointer, so the listener must outlive it, and the caller has to
    // join the returned thread. It serves one connection and ends when the peer closes or a send
    // fails.
    return std::thread([listener] {
        RawSocket s = listener->Accept();
        if (!s.valid()) return;
        std::vector<char> buf(64 * 1024);
        for (;;) {
            int got = recv(s.get(), buf.data(), static_cast<int>(buf.size()), 0);
            if (got <= 0 || !RawSendAll(s.get(), buf.data(), static_cast<size_t>(got))) break;
        }
    });
}

std::vector<char> Pattern(uint32_t seed, size_t n) {
    std::vector<char> out(n);
    // Adding 1 gives seed 0 a start value of 1; from zero the shifts and XORs below would produce
    // nothing but zeros.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

long long FirstMismatch(const std::vector<char>& a, const std::vector<char>& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<long long>(i);
    }
    // With no difference in the shared part, the shorter length is the answer: "ab" against "abc"
    // gives 2, as does "abc" against "abd", and equal data gives -1.
    return a.size() == b.size() ? -1 : static_cast<long long>(n);
}

}  // namespace tcppeers
