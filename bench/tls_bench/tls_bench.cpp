// Prints TLS throughput and handshakes per second through mvksapi.dll beside
// raw OpenSSL on plain Winsock sockets in the same process and run.
#include "BenchClock.h"
#include "bench_common.h"
#include "BenchReport.h"

#include <cstdio>
#include <cstdlib>

namespace bench {


std::wstring CertDir() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    dir = dir.substr(0, dir.find_last_of(L'\\'));  // bin
    dir = dir.substr(0, dir.find_last_of(L'\\'));  // build folder
    return dir + L"\\tls-certs\\";
}

std::string CertDirAnsi() {
    std::wstring w = CertDir();
    char buf[MAX_PATH * 3];
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, buf, sizeof(buf), nullptr, nullptr);
    return n > 0 ? std::string(buf) : std::string();
}

bool SocketPair(SOCKET* client, SOCKET* server) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    *client = ok ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
    ok = ok && connect(*client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    *server = ok ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
    closesocket(listener);
    BOOL on = TRUE;
    if (*client != INVALID_SOCKET) setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on));
    if (*server != INVALID_SOCKET) setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on));
    return ok && *server != INVALID_SOCKET;
}

}  // namespace bench

int main(int argc, char** argv) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    int handshakes = argc > 2 ? std::atoi(argv[2]) : 40;
    unsigned long long bytes = mib << 20;
    std::printf("tls_bench: %llu MiB one way, %d handshakes, TLS 1.3 default suite, P-256 certificates\n", mib,
                handshakes);

    bench::Figures raw = bench::RawTls(bytes, handshakes);
    bench::Figures dll = bench::DllTls(bytes, handshakes);
    auto show = [](const char* name, const bench::Figures& f) {
        if (f.ok)
            std::printf("  %-34s %9.1f MiB/s %9.1f handshakes/s %s\n", name, f.mibPerSec, f.handshakesPerSec,
                        f.note.c_str());
        else
            std::printf("  %-34s unavailable: %s\n", name, f.note.c_str());
    };
    show("raw OpenSSL, plain Winsock", raw);
    show("mvksapi.dll (KsSslEnable, Ks*Data)", dll);
    if (raw.ok && dll.ok) {
        std::printf("  ratio dll/raw: throughput %.2f, handshakes %.2f\n", dll.mibPerSec / raw.mibPerSec,
                    dll.handshakesPerSec / raw.handshakesPerSec);
        bench::Figure("tls_bench", "TLS throughput", dll.mibPerSec, "MiB/s", "raw OpenSSL", raw.mibPerSec);
        bench::Figure("tls_bench", "TLS handshakes", dll.handshakesPerSec, "handshakes/s", "raw OpenSSL",
                      raw.handshakesPerSec);
    }
    return raw.ok && dll.ok ? 0 : 1;
}
