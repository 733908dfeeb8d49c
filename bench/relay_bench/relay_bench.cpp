// MB/s through a transit relay in each direction (a TCP client of a virtual
// session's transit port, the stand-in service, the relay, the tunnel of the
// session's physical side, the base product's TCP listener), with a thread
// per direction (counting data calls that offer no port) and on the
// completion port (the manager's own calls), beside the same bytes through
// one tunnel with the library at one end, in the same run; and what the
// threaded relay's calls did per chunk.
#include "BenchReport.h"
#include "BenchService.h"
#include "common/CompletionPort.h"
#include "connmgr/ConnectionManager.h"
#include "sessions/ProxySessionManager.h"

#include <rpc.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Now;

// Must stay a multiple of kBlock: Move's sender counts in whole blocks, here 1024 of them, and
// would otherwise send more than the receiver waits for.
const size_t kBytes = 64u * 1024 * 1024;
const size_t kBlock = 64 * 1024;
// Both the virtual and the physical session are registered under this one id; their GUIDs tell
// them apart.
const DWORD kSessionId = 88;

// The manager's data calls, counted per direction of the relay.
class CountingCalls : public IRelayDataCalls {
public:
    // Atomic, so counts from different threads are not lost and PrintSide can read them from the
    // main thread.
    struct Side {
        std::atomic<unsigned long long> reads{0}, readsWithData{0}, bytesRead{0}, idleReads{0}, writes{0},
            failedWrites{0};
        std::atomic<double> readSeconds{0}, writeSeconds{0};
    };
    explicit CountingCalls(CConnectionManager& cm) : m_cm(cm) {}
    Side up, down;  // by the side read from: upper (up) or lower (down)

    // Passes the call on and turns the manager's error code into a BOOL plus last error. The
    // direction follows from the timeout, and a read with a wait also records its handle as the
    // lower node, which WriteData needs to tell its own direction.
    BOOL ReadData(KSHANDLE h, void* buffer, DWORD* count, DWORD timeoutMs) override {
        // Only the upper node is read without a wait.
        if (timeoutMs != 0) m_lower = h;
        Side& s = timeoutMs == 0 ? up : down;
        const double t0 = Now();
        const DWORD code = m_cm.ReadData(h, buffer, count, timeoutMs);
        // The time includes waiting for data, so a side that mostly waits shows long reads.
        Add(&s.readSeconds, Now() - t0);
        ++s.reads;
        // A read that succeeds with no bytes counts as idle, just like one that fails.
        if (code == 0 && *count > 0) {
            ++s.readsWithData;
            s.bytesRead += *count;
        } else {
            ++s.idleReads;
        }
        // Set last, so that nothing done for the counting can overwrite the code the caller gets
        // from GetLastError.
        SetLastError(code);
        return code == 0;
    }
    BOOL WriteData(KSHANDLE h, const void* buffer, DWORD* count) override {
        // A write to the lower node carries what was read from the upper one.
        Side& s = h == m_lower ? up : down;
        const double t0 = Now();
        const DWORD code = m_cm.WriteData(h, buffer, count);
        Add(&s.writeSeconds, Now() - t0);
        ++s.writes;
        if (code != 0) ++s.failedWrites;
        SetLastError(code);
        return code == 0;
    }
    void CloseConnection(KSHANDLE h) override { m_cm.CloseConnection(h); }

private:
    static void Add(std::atomic<double>* a, double v) {
        // When another thread changed the value in between, the exchange fails and loads the new
        // value into old, so the next try adds v to that and neither addition is lost.
        double old = a->load();
        while (!a->compare_exchange_weak(old, old + v)) {
        }
    }
    CConnectionManager& m_cm;
    std::atomic<KSHANDLE> m_lower{0};
};

// kBytes from send to recv, in kBlock pieces; MB/s from the first send to the last byte received.
template <typename SendFn, typename RecvFn>
double Move(SendFn send, RecvFn recv) {
    // Sending runs on its own thread because the two ends must move together: a single thread
    // would block in send once the buffers between them filled up, with nobody receiving.
    std::vector<char> out(kBlock, 'r'), in(kBlock);
    const double t0 = Now();
    std::atomic<bool> sendOk{true};
    std::thread sender([&] {
        for (size_t sent = 0; sent < kBytes; sent += kBlock)
            if (!send(out.data(), kBlock)) {
                sendOk = false;
                return;
            }
    });
    size_t got = 0;
    while (got < kBytes) {
        const size_t n = recv(in.data(), kBlock);
        // The receiver reports both an error and a closed connection as 0 bytes; either ends the
        // transfer short.
        if (n == 0) break;
        got += n;
    }
    const double t1 = Now();
    sender.join();
    // A short or failed transfer yields 0.0 instead of a rate over fewer bytes. MB is 10^6 bytes
    // here: 67108864 bytes in 0.5 s give 134.2.
    return got == kBytes && sendOk ? kBytes / (t1 - t0) / 1e6 : 0.0;
}

std::wstring Text(const GUID& g) { return CProxySessionManager::GuidText(g); }
// Cuts each wide character down to a char, which is right only for ASCII such as the GUID texts
// passed here.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

ProtocolParameter TunnelRecord(const std::wstring& text, DWORD port) {
    ProtocolParameter p = {};
    p.iTypeProtocol = KS_PROTOCOL_TUNNEL;
    // wcsncpy adds no terminator when the text fills all 259 characters, so the zeroing of p above
    // matters.
    wcsncpy(p.szAddress, text.c_str(), 259);
    p.dwPort = port;
    return p;
}

// Reads the digits after the first "=": an answer ending in "=5021" gives 5021. Without a "=", as
// with the empty answer of a failed Command, the result is 0.
unsigned short PortFromAnswer(const std::string& answer) {
    size_t at = answer.find('=');
    return at == std::string::npos ? 0 : static_cast<unsigned short>(atoi(answer.c_str() + at + 1));
}

auto SocketSend(SOCKET s) {
    return [s](const char* p, size_t n) { return bench::SendAll(s, p, n); };
}
// Returns whatever has arrived, often less than n; Move adds the pieces up. A close or an error
// becomes 0.
auto SocketRecv(SOCKET s) {
    return [s](char* p, size_t n) -> size_t {
        int k = recv(s, p, static_cast<int>(n), 0);
        return k > 0 ? static_cast<size_t>(k) : 0;
    };
}
// k goes in as the size offered and comes back as the size taken, so a partial write counts as a
// failure. The manager is captured by reference and must outlive the returned function.
auto TunnelSend(CConnectionManager& cm, KSHANDLE h) {
    return [&cm, h](const char* p, size_t n) {
        DWORD k = static_cast<DWORD>(n);
        return cm.WriteData(h, p, &k) == 0 && k == n;
    };
}
auto TunnelRecv(CConnectionManager& cm, KSHANDLE h) {
    return [&cm, h](char* p, size_t n) -> size_t {
        DWORD k = static_cast<DWORD>(n);
        // If nothing arrives for 10 seconds the read gives 0, and Move stops instead of waiting
        // on.
        return cm.ReadData(h, p, &k, 10000) == 0 ? k : 0;
    };
}

void PrintSide(const char* what, const CountingCalls::Side& s, const char* idle) {
    // The averages are guarded, since a direction that saw no calls would otherwise divide by
    // zero.
    const double withData = static_cast<double>(s.readsWithData.load());
    printf("  %s: %llu chunks of %.0f bytes on average; %llu reads without data (%s); %.1f us per read, %.1f us per "
           "write; %llu failed writes\n",
           what, s.readsWithData.load(), withData > 0 ? s.bytesRead.load() / withData : 0.0, s.idleReads.load(), idle,
           s.reads ? s.readSeconds.load() / s.reads * 1e6 : 0.0, s.writes ? s.writeSeconds.load() / s.writes * 1e6 : 0.0,
           s.failedWrites.load());
}

}  // namespace

int main() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    // As KsInit runs it; the counting calls below offer no port, so the first
    // relay keeps its threads.
    if (completionport::Start() != 0) return 1;
    GUID virtualGuid, physicalGuid;
    UuidCreate(&virtualGuid);
    UuidCreate(&physicalGuid);
    const std::wstring virt = Text(virtualGuid), phys = Text(physicalGuid);
    const std::wstring sessionPipe = L"mvks-relay-bench-sessions-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring id = std::to_wstring(kSessionId);
    bench::ServiceProcess service;
    if (!service.Start(L"--pipe " + sessionPipe + L" --session " + virt + L"," + id + L",bench,BENCH,2 --session " +
                       phys + L"," + id + L",bench,BENCH,1")) {
        printf("cannot start sessionsvc.exe\n");
        return 1;
    }
    CProxySessionManager sessions(sessionPipe.c_str());
    CConnectionManager cm;
    CountingCalls calls(cm);
    cm.SetSessionLookup(&sessions);
    cm.SetRelayDataCalls(&calls);
    sessions.Start();
    sessions.StartNotification();
    SessionInfo info;
    for (int i = 0; i < 200 && sessions.GetSessionInfo(virt.c_str(), &info) != 0; ++i) Sleep(50);
    if (sessions.GetSessionInfo(virt.c_str(), &info) != 0) {
        printf("the session manager does not know the sessions\n");
        return 1;
    }
    unsigned short basePort;
    SOCKET base = bench::ListenLoopback(&basePort);
    printf("%zu MiB each way in %zu KiB pieces, sender to receiver\n", kBytes >> 20, kBlock >> 10);

    // One tunnel, the library at one end: out of it and into it, through
    // each of the two tunnels the relay joins.
    ProtocolParameter out = TunnelRecord(phys, basePort);
    KSHANDLE physical = 0;
    if (cm.ConnectTo(&out, FALSE, 1, &physical) != 0) {
        printf("tunnel connect failed\n");
        return 1;
    }
    SOCKET basePeer = accept(base, nullptr, nullptr);
    bench::NoDelay(basePeer);
    const double libToPhys = Move(TunnelSend(cm, physical), SocketRecv(basePeer));
    const double physToLib = Move(SocketSend(basePeer), TunnelRecv(cm, physical));
    cm.CloseConnection(physical);
    closesocket(basePeer);

    ProtocolParameter in = TunnelRecord(virt, 9000);
    KSHANDLE listener = 0, inbound = 0;
    cm.ListenFrom(&in, &listener, FALSE);
    SOCKET client = bench::ConnectLoopback(PortFromAnswer(service.Command("ports " + Narrow(virt))));
    if (cm.Accept(listener, 5000, &inbound) != 0) {
        printf("tunnel accept failed\n");
        return 1;
    }
    const double virtToLib = Move(SocketSend(client), TunnelRecv(cm, inbound));
    const double libToVirt = Move(TunnelSend(cm, inbound), SocketRecv(client));
    cm.CloseConnection(inbound);
    cm.CloseConnection(listener);
    closesocket(client);

    // The relay: client of the transit port -> virtual tunnel -> relay ->
    // physical tunnel -> base product listener, and back.
    if (cm.ListenForTransitConnectionEx(1, virtualGuid, basePort) != 0) {
        printf("transit listen failed\n");
        return 1;
    }
    client = bench::ConnectLoopback(PortFromAnswer(service.Command("transit " + Narrow(virt))));
    basePeer = accept(base, nullptr, nullptr);
    bench::NoDelay(basePeer);
    while (cm.RelayCount() == 0) Sleep(1);
    const double relayUp = Move(SocketSend(client), SocketRecv(basePeer));
    const double relayDown = Move(SocketSend(basePeer), SocketRecv(client));
    closesocket(client);
    closesocket(basePeer);
    while (cm.RelayCount() != 0) Sleep(1);

    // The same with the manager's own calls: the relay's directions wait on
    // the port for their tunnels' data instead of a thread each.
    cm.SetRelayDataCalls(nullptr);
    client = bench::ConnectLoopback(PortFromAnswer(service.Command("transit " + Narrow(virt))));
    basePeer = accept(base, nullptr, nullptr);
    bench::NoDelay(basePeer);
    while (cm.RelayCount() == 0) Sleep(1);
    const double portUp = Move(SocketSend(client), SocketRecv(basePeer));
    const double portDown = Move(SocketSend(basePeer), SocketRecv(client));
    closesocket(client);
    closesocket(basePeer);
    closesocket(base);

    const double upBound = virtToLib < libToPhys ? virtToLib : libToPhys;
    const double downBound = physToLib < libToVirt ? physToLib : libToVirt;
    printf("%-44s %8.1f MB/s up   %8.1f MB/s down\n", "transit relay, a thread per direction", relayUp, relayDown);
    printf("%-44s %8.1f MB/s up   %8.1f MB/s down\n", "transit relay, directions on the port", portUp, portDown);
    printf("%-44s %8.1f MB/s up   %8.1f MB/s down\n", "baseline: one tunnel into the library", virtToLib, physToLib);
    printf("%-44s %8.1f MB/s up   %8.1f MB/s down\n", "baseline: one tunnel out of the library", libToPhys, libToVirt);
    printf("relay / slower single tunnel: %.2fx up, %.2fx down\n", upBound > 0 ? relayUp / upBound : 0.0,
           downBound > 0 ? relayDown / downBound : 0.0);
    bench::Figure("relay_bench", "relay up", relayUp, "MB/s", "slower single tunnel", upBound);
    bench::Figure("relay_bench", "relay down", relayDown, "MB/s", "slower single tunnel", downBound);
    bench::Figure("relay_bench", "relay on the port up", portUp, "MB/s", "slower single tunnel", upBound);
    bench::Figure("relay_bench", "relay on the port down", portDown, "MB/s", "slower single tunnel", downBound);
    printf("relay calls, per direction:\n");
    PrintSide("up (1024-byte reads, no wait)", calls.up, "each followed by a 50 ms pause");
    PrintSide("down (100000-byte reads, 100 ms wait)", calls.down, "each a read that waited");

    sessions.Shutdown();
    cm.SetSessionLookup(nullptr);
    cm.Stop();
    cm.SetRelayDataCalls(nullptr);
    completionport::Stop();
    return relayUp > 0 && relayDown > 0 && portUp > 0 && portDown > 0 ? 0 : 1;
}
