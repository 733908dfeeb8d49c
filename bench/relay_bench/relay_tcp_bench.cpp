// MB/s each way through a relay between two plain TCP connections of the
// library (a Winsock peer at each far end): with its directions on the
// completion port, and with a thread per direction (the same relay given
// data calls that offer no port), beside a raw loopback pair, in the same run.
#include "BenchClock.h"
#include "BenchReport.h"
#include "BenchService.h"
#include "common/CompletionPort.h"
#include "connmgr/ConnectionManager.h"
#include "tcp/TcpConnection.h"
#include "tcp/TransmitterConnection.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using bench::Now;

const size_t kBytes = 32u * 1024 * 1024;
const size_t kBlock = 64 * 1024;

// The manager's own calls without the port: the relay falls back to its threads.
class ThreadCalls final : public IRelayDataCalls {
public:
    explicit ThreadCalls(IRelayDataCalls* own) : m_own(own) {}
    BOOL ReadData(KSHANDLE h, void* b, DWORD* n, DWORD t) override { return m_own->ReadData(h, b, n, t); }
    BOOL WriteData(KSHANDLE h, const void* b, DWORD* n) override { return m_own->WriteData(h, b, n); }
    void CloseConnection(KSHANDLE h) override { m_own->CloseConnection(h); }

private:
    IRelayDataCalls* m_own;
};

double Move(SOCKET from, SOCKET to) {
    std::vector<char> out(kBlock, 'r'), in(kBlock);
    const double t0 = Now();
    std::atomic<bool> sendOk{true};
    std::thread sender([&] {
        for (size_t sent = 0; sent < kBytes; sent += kBlock)
            if (!bench::SendAll(from, out.data(), kBlock)) {
                sendOk = false;
                return;
            }
    });
    size_t got = 0;
    while (got < kBytes) {
        int n = recv(to, in.data(), static_cast<int>(kBlock), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const double t1 = Now();
    sender.join();
    return got == kBytes && sendOk ? kBytes / (t1 - t0) / 1e6 : 0.0;
}

struct Side {
    KSHANDLE handle = 0;
    SOCKET peer = INVALID_SOCKET;
};

Side Open(CConnectionManager& cm, SOCKET listener, unsigned short port) {
    Side s;
    ProtocolParameter rec = {};
    rec.iTypeProtocol = KS_PROTOCOL_TCP;
    wcscpy(rec.szAddress, L"127.0.0.1");
    rec.dwPort = port;
    if (cm.ConnectTo(&rec, FALSE, 1, &s.handle) != 0) return Side();
    s.peer = accept(listener, nullptr, nullptr);
    bench::NoDelay(s.peer);
    for (int i = 0; i < 500 && !cm.OwnRelayDataCalls()->CarriedByPort(s.handle); ++i) Sleep(1);
    return s;
}

struct Result {
    double up = 0, down = 0;
    bool onPort = false;
};

Result Relay(CConnectionManager& cm, SOCKET listener, unsigned short port, IRelayDataCalls* calls) {
    Result r;
    Side upper = Open(cm, listener, port), lower = Open(cm, listener, port);
    if (upper.handle == 0 || lower.handle == 0) return r;
    {
        CTransmitterConnection relay(upper.handle, lower.handle, calls);
        r.onPort = relay.OnPort();
        relay.Start();
        r.up = Move(upper.peer, lower.peer);
        r.down = Move(lower.peer, upper.peer);
    }
    closesocket(upper.peer);
    closesocket(lower.peer);
    return r;
}

}  // namespace

int main() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    if (completionport::Start() != 0) return 1;
    completionport::SetTick(&CTcpConnection::PostQueuedWatches);
    unsigned short port;
    SOCKET listener = bench::ListenLoopback(&port);
    printf("%zu MiB each way in %zu KiB pieces, peer to peer; up reads 1024 bytes, down 100000\n", kBytes >> 20,
           kBlock >> 10);
    SOCKET a = bench::ConnectLoopback(port);
    SOCKET b = accept(listener, nullptr, nullptr);
    bench::NoDelay(b);
    const double rawUp = Move(a, b), rawDown = Move(b, a);
    closesocket(a);
    closesocket(b);
    Result onPort, threads;
    {
        CConnectionManager cm;
        ThreadCalls threadCalls(cm.OwnRelayDataCalls());
        onPort = Relay(cm, listener, port, cm.OwnRelayDataCalls());
        threads = Relay(cm, listener, port, &threadCalls);
        cm.Stop();
    }
    closesocket(listener);
    completionport::SetTick(nullptr);
    completionport::Stop();
    printf("%-44s %8.1f MB/s up   %8.1f MB/s down%s\n", "TCP relay, directions on the port", onPort.up, onPort.down,
           onPort.onPort ? "" : " (NOT on the port)");
    printf("%-44s %8.1f MB/s up   %8.1f MB/s down\n", "TCP relay, a thread per direction", threads.up, threads.down);
    printf("%-44s %8.1f MB/s up   %8.1f MB/s down\n", "baseline: raw loopback pair", rawUp, rawDown);
    bench::Figure("relay_tcp_bench", "relay on the port up", onPort.up, "MB/s", "raw loopback pair", rawUp);
    bench::Figure("relay_tcp_bench", "relay on the port down", onPort.down, "MB/s", "raw loopback pair", rawDown);
    bench::Figure("relay_tcp_bench", "relay with threads up", threads.up, "MB/s", "raw loopback pair", rawUp);
    bench::Figure("relay_tcp_bench", "relay with threads down", threads.down, "MB/s", "raw loopback pair", rawDown);
    return onPort.up > 0 && onPort.down > 0 && threads.up > 0 && threads.down > 0 && onPort.onPort ? 0 : 1;
}
