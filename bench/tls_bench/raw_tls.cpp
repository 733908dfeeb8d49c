// The baseline: OpenSSL on blocking Winsock sockets, no library in between.
#include "bench_common.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <thread>
#include <vector>

namespace bench {

namespace {

SSL_CTX* Context(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (server) {
        std::string dir = CertDirAnsi();
        if (SSL_CTX_use_certificate_file(ctx, (dir + "server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, (dir + "server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

struct Session {
    SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
    SSL* c = nullptr;
    SSL* s = nullptr;
    ~Session() {
        if (c) SSL_free(c);
        if (s) SSL_free(s);
        if (client != INVALID_SOCKET) closesocket(client);
        if (server != INVALID_SOCKET) closesocket(server);
    }
};

// Connect, then handshake both sides and one byte from the server so both
// are done; *seconds is the TLS part alone.
bool Open(SSL_CTX* cctx, SSL_CTX* sctx, Session* s, double* seconds = nullptr) {
    if (!SocketPair(&s->client, &s->server)) return false;
    double t0 = Now();
    s->c = SSL_new(cctx);
    s->s = SSL_new(sctx);
    SSL_set_fd(s->c, static_cast<int>(s->client));
    SSL_set_fd(s->s, static_cast<int>(s->server));
    bool serverOk = false;
    std::thread t([&] {
        serverOk = SSL_accept(s->s) == 1;
        char b = 1;
        if (serverOk) serverOk = SSL_write(s->s, &b, 1) == 1;
    });
    bool clientOk = SSL_connect(s->c) == 1;
    char b = 0;
    if (clientOk) clientOk = SSL_read(s->c, &b, 1) == 1;
    t.join();
    if (seconds) *seconds += Now() - t0;
    return clientOk && serverOk;
}

}  // namespace

Figures RawTls(unsigned long long bytes, int handshakes) {
    Figures f;
    SSL_CTX* sctx = Context(true);
    SSL_CTX* cctx = Context(false);
    if (!sctx || !cctx) {
        f.note = "cannot load the certificate set from the build folder";
        return f;
    }
    double hsTime = 0;
    int done = 0;
    for (int i = 0; i < handshakes; ++i) {
        Session s;
        if (Open(cctx, sctx, &s, &hsTime)) ++done;
    }

    Session s;
    bool ok = Open(cctx, sctx, &s);
    unsigned long long got = 0;
    double t1 = Now();
    if (ok) {
        std::thread writer([&] {
            std::vector<char> buf(kChunk, 'x');
            for (unsigned long long sent = 0; sent < bytes;) {
                int n = SSL_write(s.c, buf.data(), static_cast<int>(bytes - sent < kChunk ? bytes - sent : kChunk));
                if (n <= 0) break;
                sent += static_cast<unsigned>(n);
            }
        });
        std::vector<char> buf(kChunk);
        while (got < bytes) {
            int n = SSL_read(s.s, buf.data(), kChunk);
            if (n <= 0) break;
            got += static_cast<unsigned>(n);
        }
        writer.join();
    }
    double xferTime = Now() - t1;
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    f.ok = ok && done == handshakes && got == bytes;
    if (!f.ok) f.note = "a raw session failed";
    f.mibPerSec = static_cast<double>(got) / 1048576.0 / xferTime;
    f.handshakesPerSec = done / hsTime;
    return f;
}

}  // namespace bench
