// MB/s and round trips per second through a tunnel of the stand-in session
// service (sessionsvc.exe in a process of its own, relaying to a TCP peer on
// loopback), beside the same bytes through the same service by the bench's
// own raw tunnel client (the library's own cost), over a raw named pipe and
// over raw TCP in the same run; and the threads a tunnel manager and a
// tunnel connection cost.
#include "BenchReport.h"
#include "BenchService.h"
#include "ServicePipeSecurity.h"
#include "SessionText.h"
#include "RawTunnelClient.h"
#include "helpers/ProcessUsage.h"
#include "tunnels/TSConnMgr.h"

#include <windows.h>
#include <rpc.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::ConnectLoopback;
using bench::ListenLoopback;
using bench::NoDelay;
using bench::Now;
using bench::RecvAll;
using bench::SendAll;

// Has to stay a whole multiple of kChunk, because most loops count in full chunks while Peer
// counts single bytes. Here it is 268,435,456 / 65,536 = 4096 chunks; with a remainder the two
// ends would disagree about where a phase ends.
const size_t kBulkBytes = 256u * 1024 * 1024;
const size_t kChunk = 64 * 1024;
// Both ends loop over this same count and ping size, with no message that announces the next
// phase.
const int kRoundTrips = 2000;
const DWORD kPing = 64;

// Decimal megabytes, not MiB: 268,435,456 bytes in 0.5 s give about 536.9 MB/s.
double Mbps(size_t bytes, double seconds) { return bytes / seconds / 1e6; }

// A TCP peer that sinks kBulkBytes, then echoes pings, then sends kBulkBytes.
void Peer(SOCKET s) {
    std::vector<char> buf(kChunk);
    size_t got = 0;
    while (got < kBulkBytes) {
        // This may return less than a chunk, so bytes are counted, not calls. It cannot swallow a
        // ping, since the driver sends none before it has the confirmation byte below.
        int k = recv(s, buf.data(), static_cast<int>(buf.size()), 0);
        if (k <= 0) return;
        got += k;
    }
    // Confirms that the whole upload has arrived. The driver stops its upload clock on this byte,
    // so data still sitting in buffers is not counted as delivered.
    SendAll(s, "k", 1);
    char ping[kPing];
    for (int i = 0; i < kRoundTrips; ++i) {
        if (!RecvAll(s, ping, kPing) || !SendAll(s, ping, kPing)) return;
    }
    for (size_t sent = 0; sent < kBulkBytes; sent += kChunk)
        if (!SendAll(s, buf.data(), kChunk)) return;
}

// A zero marks a phase that did not complete.
struct Figures {
    double upMbps = 0, downMbps = 0, rtPerSec = 0;
};

void Print(const char* what, const Figures& f) {
    printf("%-34s %9.1f MB/s up  %9.1f MB/s down  %9.0f round trips/s\n", what, f.upMbps, f.downMbps, f.rtPerSec);
}

// The same traffic over any byte stream given its send and receive.
template <typename SendFn, typename RecvFn>
Figures Drive(SendFn sendBytes, RecvFn recvBytes) {
    // The order of phases must mirror the far end: bulk up, one confirmation byte, pings, bulk
    // down. A failure returns at once, with the figures of the finished phases filled in and the
    // rest at zero.
    Figures f;
    std::vector<char> chunk(kChunk, 'x');
    double t0 = Now();
    for (size_t sent = 0; sent < kBulkBytes; sent += kChunk)
        if (!sendBytes(chunk.data(), kChunk)) return f;
    char k;
    // Waiting for this byte puts the delivery to the peer inside the measured time.
    if (!recvBytes(&k, 1)) return f;
    f.upMbps = Mbps(kBulkBytes, Now() - t0);
    char ping[kPing] = {};
    t0 = Now();
    for (int i = 0; i < kRoundTrips; ++i)
        if (!sendBytes(ping, kPing) || !recvBytes(ping, kPing)) return f;
    // Each trip waits for its echo before the next starts, so this reflects latency: 2000 trips in
    // 0.1 s are 20,000 per second.
    f.rtPerSec = kRoundTrips / (Now() - t0);
    t0 = Now();
    for (size_t got = 0; got < kBulkBytes; got += kChunk)
        if (!recvBytes(chunk.data(), kChunk)) return f;
    f.downMbps = Mbps(kBulkBytes, Now() - t0);
    return f;
}

// The TCP end of a transfer: takes one connection on the listener and
// answers it; a closed listener ends it at once.
std::thread StartPeer(SOCKET listener) {
    // The socket is captured by value because the thread outlives this call. The caller must join
    // the returned thread.
    return std::thread([listener] {
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        NoDelay(s);
        Peer(s);
        closesocket(s);
    });
}

Figures RawTcp() {
    unsigned short port;
    SOCKET l = ListenLoopback(&port);
    // The listener is already listening, so the connect below may come before the thread reaches
    // accept.
    std::thread peer = StartPeer(l);
    SOCKET c = ConnectLoopback(port);
    Figures f = Drive([c](const char* p, size_t n) { return SendAll(c, p, n); },
                      [c](char* p, size_t n) { return RecvAll(c, p, n); });
    peer.join();
    closesocket(c);
    closesocket(l);
    return f;
}

// A byte-mode read may return fewer bytes than asked for, so it repeats until n is used up. A read
// of zero bytes counts as failure, which also keeps the loop from spinning.
bool PipeReadAll(HANDLE pipe, char* p, size_t n) {
    while (n > 0) {
        DWORD k = 0;
        if (!ReadFile(pipe, p, static_cast<DWORD>(n), &k, nullptr) || k == 0) return false;
        p += k;
        n -= k;
    }
    return true;
}

bool PipeWrite(HANDLE pipe, const char* p, size_t n) {
    DWORD k = 0;
    // On a blocking pipe the call returns once the whole piece is written, so one call is enough
    // and a short count is an error.
    return WriteFile(pipe, p, static_cast<DWORD>(n), &k, nullptr) && k == n;
}

// Raw pipe: the bench's two ends of one named pipe, the far end acting as
// the peer (each piece written as it is, no framing).
Figures RawPipe() {
    const std::wstring name = L"\\\\.\\pipe\\mvks-tunnel-bench-" + std::to_wstring(GetCurrentProcessId());
    ServicePipeSecurity security;  // as every pipe a stand-in serves
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                     64 * 1024, 64 * 1024, 0, security.get());
    std::thread peer([server] {
        ConnectNamedPipe(server, nullptr);
        auto rd = [server](char* p, size_t n) { return PipeReadAll(server, p, n); };
        auto wr = [server](const char* p, size_t n) { return PipeWrite(server, p, n); };
        std::vector<char> buf(kChunk);
        for (size_t got = 0; got < kBulkBytes; got += kChunk)
            if (!rd(buf.data(), kChunk)) return;
        wr("k", 1);
        char ping[kPing];
        for (int i = 0; i < kRoundTrips; ++i)
            if (!rd(ping, kPing) || !wr(ping, kPing)) return;
        for (size_t sent = 0; sent < kBulkBytes; sent += kChunk)
            if (!wr(buf.data(), kChunk)) return;
    });
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    Figures f = Drive([client](const char* p, size_t n) { return PipeWrite(client, p, n); },
                      [client](char* p, size_t n) { return PipeReadAll(client, p, n); });
    peer.join();
    CloseHandle(client);
    CloseHandle(server);
    return f;
}

// The same traffic through the same service's tunnel pipe by the bench's own client.
Figures RawTunnel(const std::wstring& pipeText) {
    unsigned short port;
    SOCKET l = ListenLoopback(&port);
    std::thread peer = StartPeer(l);
    RawTunnelClient client;
    Figures f;
    if (client.Open(L"\\\\.\\pipe\\" + pipeText, port)) {
        f = Drive([&client](const char* p, size_t n) { return client.Write(p, n); },
                  [&client](char* p, size_t n) { return client.Read(p, n); });
    } else {
        printf("raw tunnel client: cannot open the tunnel\n");
    }
    closesocket(l);  // ends a peer whose accept never came
    peer.join();
    client.Close();
    return f;
}

}  // namespace

int main() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    GUID g;
    UuidCreate(&g);
    const std::wstring text = GuidText(g);
    bench::ServiceProcess service;
    if (!service.Start(L"--pipe mvks-tunnel-bench-sessions-" + std::to_wstring(GetCurrentProcessId()) + L" --tunnel " + text)) {
        printf("cannot start sessionsvc.exe\n");
        return 1;
    }
    printf("%zu MiB each way in %zu KiB writes, %d round trips of %lu bytes\n", kBulkBytes >> 20, kChunk >> 10,
           kRoundTrips, static_cast<unsigned long>(kPing));

    const size_t threadsBefore = testenv::ThreadCount();
    CTSConnMgr* manager = nullptr;
    if (CTSConnMgr::Create(text.c_str(), TunnelLimits(), &manager) != 0) {
        printf("cannot make a tunnel manager\n");
        return 1;
    }
    Sleep(300);
    const size_t threadsManager = testenv::ThreadCount();

    unsigned short port;
    SOCKET l = ListenLoopback(&port);
    std::thread peer = StartPeer(l);
    KSHANDLE h = 0;
    DWORD r = manager->Connect(port, &h, FALSE);
    if (r != 0) {
        printf("tunnel connect failed: %lu\n", r);
        closesocket(l);  // the peer's accept ends
        peer.join();
        return 1;
    }
    Sleep(300);
    const size_t threadsConnection = testenv::ThreadCount();
    Figures tunnel = Drive(
        [manager, h](const char* p, size_t n) {
            DWORD k = static_cast<DWORD>(n);
            return manager->Write(h, p, &k) == 0 && k == n;
        },
        [manager, h](char* p, size_t n) {
            while (n > 0) {
                DWORD k = static_cast<DWORD>(n);
                if (manager->Read(h, p, &k, 10000) != 0) return false;
                p += k;
                n -= k;
            }
            return true;
        });
    peer.join();
    closesocket(l);
    // More connections on the same manager: what each one adds.
    std::vector<KSHANDLE> more;
    for (int i = 0; i < 16; ++i) {
        unsigned short p2;
        SOCKET l2 = ListenLoopback(&p2);
        KSHANDLE h2 = 0;
        if (manager->Connect(p2, &h2, FALSE) == 0) more.push_back(h2);
        SOCKET a = accept(l2, nullptr, nullptr);
        closesocket(a);
        closesocket(l2);
    }
    const size_t threads17 = testenv::ThreadCount();
    manager->CloseAll();
    delete manager;

    Figures raw = RawTunnel(text);
    Figures pipe = RawPipe();
    Figures tcp = RawTcp();
    Print("tunnel (library, service, TCP)", tunnel);
    Print("baseline: raw tunnel client", raw);
    Print("baseline: raw named pipe", pipe);
    Print("baseline: raw TCP loopback", tcp);
    const char* rawOf = "raw tunnel client, same service";
    bench::Figure("tunnel_bench", "tunnel up, same service", tunnel.upMbps, "MB/s", rawOf, raw.upMbps);
    bench::Figure("tunnel_bench", "tunnel down, same service", tunnel.downMbps, "MB/s", rawOf, raw.downMbps);
    bench::Figure("tunnel_bench", "tunnel round trips, same service", tunnel.rtPerSec, "rt/s", rawOf, raw.rtPerSec);
    bench::Figure("tunnel_bench", "tunnel up", tunnel.upMbps, "MB/s", "raw named pipe", pipe.upMbps);
    bench::Figure("tunnel_bench", "tunnel down", tunnel.downMbps, "MB/s", "raw named pipe", pipe.downMbps);
    bench::Figure("tunnel_bench", "tunnel round trips, 64 B", tunnel.rtPerSec, "rt/s", "raw named pipe", pipe.rtPerSec);
    bench::Figure("tunnel_bench", "tunnel up against TCP", tunnel.upMbps, "MB/s", "raw TCP loopback", tcp.upMbps);
    // threadsConnection also counts the bench's own TCP peer thread.
    (void)threadsConnection;
    printf("threads: %zu before, %zu with a tunnel manager (+%zu per manager), %zu with 17 tunnel connections "
           "(%+d for the 17)\n",
           threadsBefore, threadsManager, threadsManager - threadsBefore, threads17,
           static_cast<int>(threads17) - static_cast<int>(threadsManager));
    return tunnel.upMbps > 0 && tunnel.downMbps > 0 ? 0 : 1;
}
