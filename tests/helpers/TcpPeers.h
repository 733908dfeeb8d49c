// TCP test plumbing: endpoint records, an event recorder for connection
// callbacks, plain Winsock peers outside the library, and data helpers.
// Everything talks to 127.0.0.1 only.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "helpers/DllApi.h"
#include "helpers/TestEnv.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tcppeers {

// ---- endpoint records ----
struct RecordDeleter {
    void operator()(ProtocolParameter* p) const { DllApi::Get().KsFreeProtocolParameter(p); }
};
using Record = std::unique_ptr<ProtocolParameter, RecordDeleter>;
// A TCP record for 127.0.0.1 and the port (null on failure).
Record LoopbackRecord(DWORD port);

// ---- connection events ----
struct SeenEvent {
    KSHANDLE handle;
    DWORD event;
    DWORD tick;
    DWORD threadId;
};

// Collects what a callback was called with; the callback's context is the
// recorder. The library may call a callback until KsCleanUp has returned, so
// recorders live as long as the process: make them with NewRecorder().
class EventRecorder {
public:
    EventRecorder() = default;
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;
    DWORD Context() { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(this)); }
    void Add(KSHANDLE handle, DWORD event);
    int Count(DWORD event) const;
    int Total() const;
    std::vector<SeenEvent> Events() const;
    // Waits until event has been seen at least n times.
    bool WaitFor(DWORD event, unsigned timeoutMs, int n = 1) const;
    std::string Describe() const;

private:
    mutable std::mutex m_lock;
    std::vector<SeenEvent> m_events;
};
EventRecorder& NewRecorder();
void CALLBACK RecordEvent(KSHANDLE handle, DWORD event, DWORD context);
const DWORD kAllEvents = CONN_EVENT_CONNECTED | CONN_EVENT_CLOSED | CONN_EVENT_ERROR | CONN_EVENT_REFUSED |
                         CONN_EVENT_FAILED;

// ---- connections through the library ----
// A library listener on a free loopback port (retries if the port was taken meanwhile).
KSHANDLE ListenOnFreePort(unsigned short* port);
// A library connector to the port; waits for CONN_EVENT_CONNECTED. 0 on failure.
KSHANDLE ConnectAndWait(unsigned short port, EventRecorder* events, unsigned timeoutMs = 10000);

// Both ends through the library: connector and the connection accepted for it.
struct DllPair {
    KSHANDLE listener = 0;
    KSHANDLE connector = 0;
    KSHANDLE accepted = 0;
    EventRecorder& events = NewRecorder();  // of the connector
};
// Fills pair; false (with a test failure) when something did not work.
bool MakeDllPair(DllPair* pair);
// A library listener with n connectors to it, each with the connection
// accepted for it; fewer pairs (with a test failure) when one does not come up.
struct ListenerWithPairs {
    KSHANDLE listener = 0;
    unsigned short port = 0;
    std::vector<std::pair<KSHANDLE, KSHANDLE>> pairs;
};
ListenerWithPairs OpenPairs(size_t n);
std::vector<std::pair<KSHANDLE, KSHANDLE>> ConnectPairs(KSHANDLE listener, unsigned short port, size_t n);

// KsReadData until n bytes arrived; the bytes read are appended to out.
// Returns the last error of the call that ended it (0 when complete).
DWORD ReadExactly(KSHANDLE h, size_t n, std::vector<char>* out, DWORD timeoutMs = 10000);
// One KsWriteData of all bytes; returns its last error (0 on success).
DWORD WriteAll(KSHANDLE h, const void* data, size_t n);

// ---- plain Winsock peers ----
class RawSocket {
public:
    RawSocket() = default;
    explicit RawSocket(SOCKET s) : m_s(s) {}
    ~RawSocket() { reset(); }
    RawSocket(RawSocket&& o) noexcept : m_s(o.m_s) { o.m_s = INVALID_SOCKET; }
    RawSocket& operator=(RawSocket&& o) noexcept {
        if (this != &o) {
            reset();
            m_s = o.m_s;
            o.m_s = INVALID_SOCKET;
        }
        return *this;
    }
    SOCKET get() const { return m_s; }
    bool valid() const { return m_s != INVALID_SOCKET; }
    void reset(SOCKET s = INVALID_SOCKET);

private:
    SOCKET m_s = INVALID_SOCKET;
};

// Blocking Winsock listener on 127.0.0.1 with a system-chosen port.
class RawListener {
public:
    explicit RawListener(int backlog = SOMAXCONN);
    unsigned short Port() const { return m_port; }
    // Waits up to timeoutMs for a connection.
    RawSocket Accept(unsigned timeoutMs = 10000);
    void Close() { m_socket.reset(); }

private:
    RawSocket m_socket;
    unsigned short m_port = 0;
};

// A loopback port nothing listens on while this lives: a socket holds it
// bound and never listens, so a connect to it is refused, and no other socket
// (a listener of a test beside this one, or a connector's own end, which
// would connect to itself) can take the port meanwhile.
class RefusingPort {
public:
    RefusingPort();
    unsigned short Port() const { return m_port; }

private:
    RawSocket m_socket;
    unsigned short m_port = 0;
};

RawSocket RawConnect(unsigned short port);
bool RawSendAll(SOCKET s, const void* data, size_t n);
// Receives until n bytes or the peer closes / timeoutMs passes between bytes.
std::vector<char> RawRecv(SOCKET s, size_t n, unsigned timeoutMs = 10000);
// True when the peer closes (an orderly end, nothing more to read) within timeoutMs.
bool RawWaitClosed(SOCKET s, unsigned timeoutMs = 10000);
// Echoes everything until the peer closes; runs on its own thread.
std::thread RawEchoOnce(RawListener* listener);

// ---- data ----
std::vector<char> Pattern(uint32_t seed, size_t n);
// Index of the first differing byte, or -1 when equal (sizes included).
long long FirstMismatch(const std::vector<char>& a, const std::vector<char>& b);

}  // namespace tcppeers
