// Loopback TCP through mvksapi.dll and through raw blocking Winsock, in the
// same process and run: throughput (64 KiB writes), 64-byte ping-pong round
// trips, and connections set up and closed. Prints each figure (best of three
// alternating rounds) and the ratio.
#include "BenchClock.h"
#include "BenchReport.h"
#include <winsock2.h>
#include <ws2tcpip.h>

#include "mvksapi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

const size_t kBlock = 64 * 1024;
const size_t kTotal = 256u << 20;
const int kRoundTrips = 5000;
const int kConnections = 200;
const int kRounds = 3;

using bench::Now;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "tcp_bench: %s failed (error %lu)\n", what, GetLastError());
    std::exit(1);
}

// ---- raw Winsock ----
struct RawPair {
    SOCKET a = INVALID_SOCKET;  // connector
    SOCKET b = INVALID_SOCKET;  // accepted
};

SOCKET RawListen(unsigned short* port) {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(l, SOMAXCONN) != 0) Fail("raw listen");
    int len = sizeof(addr);
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return l;
}

RawPair RawConnectPair(SOCKET listener, unsigned short port) {
    RawPair p;
    p.a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(p.a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Fail("raw connect");
    p.b = accept(listener, nullptr, nullptr);
    if (p.b == INVALID_SOCKET) Fail("raw accept");
    // The library sets TCP_NODELAY too.
    int one = 1;
    setsockopt(p.a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    setsockopt(p.b, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    return p;
}

void RawSendAll(SOCKET s, const char* p, size_t n) {
    while (n > 0) {
        int sent = send(s, p, static_cast<int>(n), 0);
        if (sent <= 0) Fail("raw send");
        p += sent;
        n -= static_cast<size_t>(sent);
    }
}

void RawRecvAll(SOCKET s, char* p, size_t n) {
    while (n > 0) {
        int got = recv(s, p, static_cast<int>(n), 0);
        if (got <= 0) Fail("raw recv");
        p += got;
        n -= static_cast<size_t>(got);
    }
}

// ---- the library ----
struct Waiter {
    HANDLE connected = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

void CALLBACK OnConnected(KSHANDLE, DWORD event, DWORD context) {
    if (event == CONN_EVENT_CONNECTED) SetEvent(reinterpret_cast<Waiter*>(static_cast<uintptr_t>(context))->connected);
}

struct DllPair {
    KSHANDLE a = 0;  // connector
    KSHANDLE b = 0;  // accepted
};

KSHANDLE DllListen(unsigned short* port, ProtocolParameter** rec) {
    for (int i = 0; i < 10; ++i) {
        unsigned short p;
        closesocket(RawListen(&p));
        ProtocolParameter* r = nullptr;
        if (!KsResolveAddressW(KS_PROTOCOL_TCP, L"127.0.0.1", p, &r)) Fail("KsResolveAddressW");
        KSHANDLE h = KsListenFromW(r);
        if (h != 0) {
            *port = p;
            *rec = r;
            return h;
        }
        KsFreeProtocolParameter(r);
    }
    Fail("KsListenFromW");
}

DllPair DllConnectPair(KSHANDLE listener, ProtocolParameter* rec, Waiter* w) {
    DllPair p;
    p.a = KsConnectTo(rec, TRUE, 1);
    if (p.a == 0) Fail("KsConnectTo");
    KsRegisterConnectionEventsCallback(p.a, CONN_EVENT_CONNECTED, OnConnected,
                                       static_cast<DWORD>(reinterpret_cast<uintptr_t>(w)));
    if (WaitForSingleObject(w->connected, 10000) != WAIT_OBJECT_0) Fail("connected event");
    p.b = KsGetConnectionHandle(listener);
    if (p.b == 0) Fail("KsGetConnectionHandle");
    return p;
}

void DllWriteAll(KSHANDLE h, const char* p, size_t n) {
    DWORD count = static_cast<DWORD>(n);
    if (!KsWriteData(h, p, &count, 0)) Fail("KsWriteData");
}

void DllReadAll(KSHANDLE h, char* p, size_t n) {
    while (n > 0) {
        DWORD count = static_cast<DWORD>(n);
        if (!KsReadData(h, p, &count, 10000)) Fail("KsReadData");
        p += count;
        n -= count;
    }
}

// ---- the three measurements, each a pair (library, raw) ----
template <typename Write, typename Read>
double Throughput(Write write, Read read) {
    std::vector<char> out(kBlock, 'x');
    std::vector<char> in(kBlock);
    double start = Now();
    std::thread writer([&] {
        for (size_t sent = 0; sent < kTotal; sent += kBlock) write(out.data(), kBlock);
    });
    for (size_t got = 0; got < kTotal; got += kBlock) read(in.data(), kBlock);
    writer.join();
    return static_cast<double>(kTotal) / (Now() - start) / 1e6;
}

template <typename ClientWrite, typename ClientRead, typename EchoWrite, typename EchoRead>
double PingPong(ClientWrite cw, ClientRead cr, EchoWrite ew, EchoRead er) {
    char msg[64] = {};
    std::thread echo([&] {
        char buf[64];
        for (int i = 0; i < kRoundTrips; ++i) {
            er(buf, sizeof(buf));
            ew(buf, sizeof(buf));
        }
    });
    double start = Now();
    for (int i = 0; i < kRoundTrips; ++i) {
        cw(msg, sizeof(msg));
        cr(msg, sizeof(msg));
    }
    double elapsed = Now() - start;
    echo.join();
    return kRoundTrips / elapsed;
}

void Report(const char* what, const char* unit, double dll, double raw) {
    std::printf("%-34s library %10.1f %-6s raw Winsock %10.1f %-6s ratio %.2f\n", what, dll, unit, raw, unit, dll / raw);
    bench::Figure("tcp_bench", what, dll, unit, "raw Winsock", raw);
}

}  // namespace

int main() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    if (KsInit() != 0) Fail("KsInit");

    unsigned short rawPort = 0, dllPort = 0;
    SOCKET rawListener = RawListen(&rawPort);
    ProtocolParameter* rec = nullptr;
    KSHANDLE dllListener = DllListen(&dllPort, &rec);
    Waiter waiter;

    {
        DllPair d = DllConnectPair(dllListener, rec, &waiter);
        RawPair r = RawConnectPair(rawListener, rawPort);
        // Rounds alternate between the two so that load from elsewhere hits both; best of each.
        double dll = 0, raw = 0;
        for (int round = 0; round < kRounds; ++round) {
            dll = std::max(dll, Throughput([&](const char* p, size_t n) { DllWriteAll(d.a, p, n); },
                                           [&](char* p, size_t n) { DllReadAll(d.b, p, n); }));
            raw = std::max(raw, Throughput([&](const char* p, size_t n) { RawSendAll(r.a, p, n); },
                                           [&](char* p, size_t n) { RawRecvAll(r.b, p, n); }));
        }
        Report("throughput, 64 KiB writes, 256 MiB", "MB/s", dll, raw);

        dll = raw = 0;
        for (int round = 0; round < kRounds; ++round) {
            dll = std::max(dll, PingPong([&](const char* p, size_t n) { DllWriteAll(d.a, p, n); },
                                         [&](char* p, size_t n) { DllReadAll(d.a, p, n); },
                                         [&](const char* p, size_t n) { DllWriteAll(d.b, p, n); },
                                         [&](char* p, size_t n) { DllReadAll(d.b, p, n); }));
            raw = std::max(raw, PingPong([&](const char* p, size_t n) { RawSendAll(r.a, p, n); },
                                         [&](char* p, size_t n) { RawRecvAll(r.a, p, n); },
                                         [&](const char* p, size_t n) { RawSendAll(r.b, p, n); },
                                         [&](char* p, size_t n) { RawRecvAll(r.b, p, n); }));
        }
        Report("ping-pong, 64-byte messages", "rt/s", dll, raw);
        KsCloseConnection(d.a);
        KsCloseConnection(d.b);
        closesocket(r.a);
        closesocket(r.b);
    }

    double dll = 0, raw = 0;
    for (int round = 0; round < kRounds; ++round) {
        double start = Now();
        for (int i = 0; i < kConnections; ++i) {
            DllPair d = DllConnectPair(dllListener, rec, &waiter);
            KsCloseConnection(d.a);
            KsCloseConnection(d.b);
        }
        dll = std::max(dll, kConnections / (Now() - start));
        start = Now();
        for (int i = 0; i < kConnections; ++i) {
            RawPair r = RawConnectPair(rawListener, rawPort);
            closesocket(r.a);
            closesocket(r.b);
        }
        raw = std::max(raw, kConnections / (Now() - start));
    }
    Report("connections set up and closed", "conn/s", dll, raw);

    KsCloseConnection(dllListener);
    KsFreeProtocolParameter(rec);
    closesocket(rawListener);
    KsCleanUp();
    return 0;
}
