// Prints TLS throughput and handshakes per second through mvksapi.dll beside
// raw OpenSSL on plain Winsock sockets, and the library's plain TCP
// throughput for the same transfer, in the same process and run.
#include "BenchClock.h"
#include "bench_common.h"
#include "BenchReport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bench {

// Cuts the executable's path twice at the last backslash. For C:\b\bin\tls_bench.exe the first cut
// leaves C:\b\bin, the second C:\b, and the result is C:\b\tls-certs\. The closing backslash
// belongs to the result, so callers append a bare file name such as server.pem.
std::wstring CertDir() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    dir = dir.substr(0, dir.find_last_of(L'\\'));  // bin
    dir = dir.substr(0, dir.find_last_of(L'\\'));  // build folder
    return dir + L"\\tls-certs\\";
}

// The bytes are UTF-8 whatever the system code page is. An empty string means the conversion
// failed.
std::string CertDirAnsi() {
    std::wstring w = CertDir();
    // UTF-8 needs at most three bytes for one UTF-16 unit, hence the factor of three.
    char buf[MAX_PATH * 3];
    // A length of -1 converts the terminator too, so buf is a complete C string and n is 0 only on
    // failure.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, buf, sizeof(buf), nullptr, nullptr);
    return n > 0 ? std::string(buf) : std::string();
}

// Binds to port 0, which makes the system pick an unused loopback port, and reads the choice back
// with getsockname. The socket is closed before returning, because the caller has to be able to
// listen on that port itself.
unsigned short FreePort() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    closesocket(s);
    return ntohs(addr.sin_port);
}

// Builds a connected loopback pair on the calling thread. A false result can still leave an open
// socket in *client, when the failure came after it was created.
bool SocketPair(SOCKET* client, SOCKET* server) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    // The bind asks for port 0. getsockname then overwrites addr with the real port, and the
    // connect below depends on that.
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    *client = ok ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
    // The listen backlog completes the connection before accept is called, so this blocking
    // connect needs no second thread.
    ok = ok && connect(*client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    *server = ok ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
    // The accepted socket does not depend on the listener and stays open.
    closesocket(listener);
    BOOL on = TRUE;
    // Without TCP_NODELAY, small writes such as handshake messages could wait for the
    // acknowledgement of earlier data and distort the timings.
    if (*client != INVALID_SOCKET) setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on));
    if (*server != INVALID_SOCKET) setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on));
    return ok && *server != INVALID_SOCKET;
}

}  // namespace bench

namespace {

const int kRounds = 3;

// Each figure's best over the rounds; one failed round fails it.
void KeepBest(bench::Figures* best, const bench::Figures& round) {
    // The numbers gathered so far stay as they are, and the note of the first failure is kept over
    // later ones.
    if (!round.ok) {
        best->ok = false;
        if (best->note.empty()) best->note = round.note;
        return;
    }
    // The two maxima are independent and may come from different rounds: 900 MiB/s with 50
    // handshakes/s, then 850 with 60, gives 900 and 60.
    if (round.mibPerSec > best->mibPerSec) best->mibPerSec = round.mibPerSec;
    if (round.handshakesPerSec > best->handshakesPerSec) best->handshakesPerSec = round.handshakesPerSec;
}

}  // namespace

int main(int argc, char** argv) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    // The first argument is the transfer size in MiB, the second the number of handshakes.
    unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    int handshakes = argc > 2 ? std::atoi(argv[2]) : 40;
    // A shift by 20 turns MiB into bytes: 64 becomes 67,108,864.
    unsigned long long bytes = mib << 20;
    // 64 KiB is tcp_bench's write size; 1 MiB shows the path with few calls per byte.
    const unsigned chunks[] = {1u << 20, 64u << 10};
    std::printf("tls_bench: %llu MiB one way per transfer, %d handshakes, TLS 1.3 default suite, P-256 "
                "certificates;\n  best of %d alternating rounds. Raw OpenSSL: blocking sockets, transfers with "
                "read-ahead\n  into 512 KiB and a 256 KiB write BIO flushed per SSL_write, handshakes with "
                "OpenSSL's defaults\n",
                mib, handshakes, kRounds);

    // Rounds alternate so that load from elsewhere on the machine hits every figure.
    bench::Figures raw[2], dll[2], tcp[2];
    double freshHandshakes = 0, cipher = 0;
    bool ok = true;
    // KeepBest only ever clears ok, so each flag has to start out true.
    for (int i = 0; i < 2; ++i) raw[i].ok = dll[i].ok = tcp[i].ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        for (int i = 0; i < 2; ++i) {
            // Handshakes are timed with the first write size only. The reports below therefore
            // read them from index 0.
            int hs = i == 0 ? handshakes : 0;
            KeepBest(&raw[i], bench::RawTls(bytes, chunks[i], hs));
            KeepBest(&dll[i], bench::DllTls(bytes, chunks[i], hs));
            KeepBest(&tcp[i], bench::DllTcp(bytes, chunks[i]));
            // A failure ends the rounds, but only after the current one has also run its remaining
            // write size.
            ok = ok && raw[i].ok && dll[i].ok && tcp[i].ok;
        }
        freshHandshakes = std::max(freshHandshakes, bench::RawFreshContextHandshakes(handshakes));
        cipher = std::max(cipher, bench::CipherMiBPerSec(static_cast<unsigned>(mib)));
    }
    // Leaving here keeps the ratios below from being computed out of failed figures.
    if (!ok) {
        for (int i = 0; i < 2; ++i) {
            for (const bench::Figures* f : {&raw[i], &dll[i], &tcp[i]})
                if (!f->ok) std::printf("  unavailable: %s\n", f->note.c_str());
        }
        return 1;
    }
    for (int i = 0; i < 2; ++i) {
        std::printf("  %4u KiB writes: raw OpenSSL %7.1f MiB/s  mvksapi TLS %7.1f MiB/s  mvksapi TCP %7.1f MiB/s"
                    "  ratio TLS/raw %.2f, TLS/TCP %.2f\n",
                    chunks[i] >> 10, raw[i].mibPerSec, dll[i].mibPerSec, tcp[i].mibPerSec,
                    dll[i].mibPerSec / raw[i].mibPerSec, dll[i].mibPerSec / tcp[i].mibPerSec);
    }
    std::printf("  handshakes:      raw OpenSSL %7.1f /s     mvksapi TLS %7.1f /s                            "
                "ratio %.2f\n",
                raw[0].handshakesPerSec, dll[0].handshakesPerSec, dll[0].handshakesPerSec / raw[0].handshakesPerSec);
    for (int i = 0; i < 2; ++i) {
        char measure[64];
        std::snprintf(measure, sizeof measure, "TLS throughput, %u KiB writes", chunks[i] >> 10);
        bench::Figure("tls_bench", measure, dll[i].mibPerSec, "MiB/s", "raw OpenSSL", raw[i].mibPerSec);
        std::snprintf(measure, sizeof measure, "TLS against plain TCP, %u KiB writes", chunks[i] >> 10);
        bench::Figure("tls_bench", measure, dll[i].mibPerSec, "MiB/s", "mvksapi plain TCP", tcp[i].mibPerSec);
    }
    bench::Figure("tls_bench", "TLS handshakes", dll[0].handshakesPerSec, "handshakes/s", "raw OpenSSL",
                  raw[0].handshakesPerSec);
    // A fresh-context rate of 0 does not clear ok, so its ratio has a guard of its own and prints
    // as 0.00.
    std::printf("  compare: raw handshakes with contexts and identity files per session %.1f /s (mvksapi ratio "
                "%.2f);\n           AES-256-GCM, 16 KiB records, one thread: %.1f MiB/s sealed or opened\n",
                freshHandshakes, freshHandshakes > 0 ? dll[0].handshakesPerSec / freshHandshakes : 0.0, cipher);

    // Memory: committed bytes per session with many sessions up at once.
    const int kPairs = 100;
    const unsigned kBulk = 1u << 20;
    bench::SessionMemory mem;
    bool memOk = bench::DllSessionMemory(kPairs, kBulk, &mem);
    double rawDefault = bench::RawSessionKiB(kPairs, false);
    double rawTuned = bench::RawSessionKiB(kPairs, true);
    // The raw measurements have no separate status: zero or less counts as failure. The throughput
    // figures are already printed by then, but the exit code still becomes 1.
    if (!memOk || rawDefault <= 0 || rawTuned <= 0) {
        std::printf("  memory: unavailable (%s failed)\n", !memOk ? "a library session" : "a raw session");
        return 1;
    }
    // Both ends of a pair live in this process, so 100 pairs are 200 sessions. DllSessionMemory
    // divides by the same 2 * pairs.
    std::printf("  memory per TLS session, %d sessions up, beside its connection (mvksapi TCP %.0f KiB):\n"
                "    mvksapi %.1f KiB after the handshake, %.1f KiB after %u KiB each way;"
                " raw OpenSSL %.1f KiB (its default buffers), %.1f KiB (the transfer's buffers)\n",
                2 * kPairs, mem.tcpConnectionKiB, mem.afterHandshakeKiB, mem.afterBulkKiB, kBulk >> 10, rawDefault,
                rawTuned);
    // Less memory is the better result, so the direction is passed explicitly here.
    bench::Figure("tls_bench", "memory per quiet TLS session", mem.afterHandshakeKiB, "KiB", "raw OpenSSL, default buffers",
                  rawDefault, bench::Better::kLower);
    return 0;
}
