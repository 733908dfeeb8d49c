// The baseline: OpenSSL on blocking Winsock sockets, no library in between,
// used as well as these sockets allow. Every recv and send is a system call
// (under Wine a wineserver round trip), so the transfer session reads ahead
// into a 512 KiB buffer (many records per recv instead of a 5-byte header
// read and a body read per record) and writes through a 256 KiB buffer BIO
// flushed after each SSL_write (many records per send instead of one). Of
// read-ahead 256 KiB/512 KiB/1 MiB with write buffers of 64 KiB to 1 MiB,
// this measured best (622-660 MiB/s against 476-594 for 256/256 KiB and
// 56-74 for OpenSSL's defaults). Handshake sessions keep the defaults.
#include "bench_common.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <thread>
#include <vector>

namespace bench {

namespace {

const long kReadAheadBytes = 512 * 1024;
const long kWriteBufferBytes = 256 * 1024;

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

void TuneForThroughput(SSL* ssl) {
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, kReadAheadBytes);
    BIO* sock = SSL_get_wbio(ssl);
    BIO_up_ref(sock);
    BIO* buffer = BIO_new(BIO_f_buffer());
    BIO_set_write_buffer_size(buffer, kWriteBufferBytes);
    BIO_push(buffer, sock);
    SSL_set0_wbio(ssl, buffer);
}

// Handshake both sides of a connected pair and one byte from the server so
// both are done; *seconds is the TLS part alone (with the contexts' set-up
// when fresh is set: made for this session, the server's identity read from its files).
bool Handshake(SSL_CTX* cctx, SSL_CTX* sctx, Session* s, bool tuned, double* seconds = nullptr, bool fresh = false) {
    double t0 = Now();
    if (fresh) {
        cctx = Context(false);
        sctx = Context(true);
        if (cctx == nullptr || sctx == nullptr) return false;
    }
    s->c = SSL_new(cctx);
    s->s = SSL_new(sctx);
    SSL_set_fd(s->c, static_cast<int>(s->client));
    SSL_set_fd(s->s, static_cast<int>(s->server));
    if (tuned) {
        TuneForThroughput(s->c);
        TuneForThroughput(s->s);
    }
    bool serverOk = false;
    std::thread t([&] {
        serverOk = SSL_accept(s->s) == 1;
        char b = 1;
        if (serverOk) serverOk = SSL_write(s->s, &b, 1) == 1 && BIO_flush(SSL_get_wbio(s->s)) == 1;
    });
    bool clientOk = SSL_connect(s->c) == 1;
    char b = 0;
    if (clientOk) clientOk = SSL_read(s->c, &b, 1) == 1;
    t.join();
    if (fresh) {
        SSL_CTX_free(cctx);  // the sessions hold their own references
        SSL_CTX_free(sctx);
    }
    if (seconds) *seconds += Now() - t0;
    return clientOk && serverOk;
}

bool Open(SSL_CTX* cctx, SSL_CTX* sctx, Session* s, bool tuned, double* seconds = nullptr, bool fresh = false) {
    return SocketPair(&s->client, &s->server) && Handshake(cctx, sctx, s, tuned, seconds, fresh);
}

}  // namespace

Figures RawTls(unsigned long long bytes, unsigned chunk, int handshakes) {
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
        if (Open(cctx, sctx, &s, false, &hsTime)) ++done;
    }

    Session s;
    bool ok = Open(cctx, sctx, &s, true);
    unsigned long long got = 0;
    double t1 = Now();
    if (ok) {
        std::thread writer([&] {
            std::vector<char> buf(chunk, 'x');
            for (unsigned long long sent = 0; sent < bytes;) {
                int n = SSL_write(s.c, buf.data(), static_cast<int>(bytes - sent < chunk ? bytes - sent : chunk));
                if (n <= 0 || BIO_flush(SSL_get_wbio(s.c)) != 1) break;
                sent += static_cast<unsigned>(n);
            }
        });
        std::vector<char> buf(chunk);
        while (got < bytes) {
            int n = SSL_read(s.s, buf.data(), static_cast<int>(chunk));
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
    f.handshakesPerSec = handshakes > 0 ? done / hsTime : 0;
    return f;
}

}  // namespace bench

namespace bench {

double RawFreshContextHandshakes(int handshakes) {
    double seconds = 0;
    int done = 0;
    for (int i = 0; i < handshakes; ++i) {
        Session s;
        if (Open(nullptr, nullptr, &s, false, &seconds, true)) ++done;
    }
    return done == handshakes && seconds > 0 ? done / seconds : 0;
}

double RawSessionKiB(int pairs, bool tuned) {
    SSL_CTX* sctx = Context(true);
    SSL_CTX* cctx = Context(false);
    std::vector<Session> sessions(static_cast<size_t>(pairs));
    bool ok = sctx && cctx;
    {
        Session first;  // what OpenSSL sets up once is not counted
        ok = ok && Open(cctx, sctx, &first, tuned);
    }
    for (Session& s : sessions) ok = ok && SocketPair(&s.client, &s.server);
    double sockets = CommittedBytes();
    for (Session& s : sessions) ok = ok && Handshake(cctx, sctx, &s, tuned);
    double established = CommittedBytes();
    sessions.clear();
    if (sctx) SSL_CTX_free(sctx);
    if (cctx) SSL_CTX_free(cctx);
    return ok ? (established - sockets) / 1024 / (2.0 * pairs) : 0;
}

double CipherMiBPerSec(unsigned mib) {
    const int kRecord = 16384;
    std::vector<unsigned char> plain(kRecord, 'x'), sealed(kRecord + 16), opened(kRecord);
    unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    const int records = static_cast<int>((static_cast<unsigned long long>(mib) << 20) / kRecord);
    bool ok = enc && dec;
    double t0 = Now();
    for (int i = 0; i < records && ok; ++i) {
        int n = 0, fin = 0;
        iv[11] = static_cast<unsigned char>(i);
        ok = EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
             EVP_EncryptUpdate(enc, sealed.data(), &n, plain.data(), kRecord) == 1 &&
             EVP_EncryptFinal_ex(enc, sealed.data() + n, &fin) == 1 &&
             EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1 &&
             EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
             EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), kRecord) == 1 &&
             EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
             EVP_DecryptFinal_ex(dec, opened.data() + n, &fin) == 1;
    }
    double seconds = Now() - t0;
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    // Sealing and opening each byte once: the work of both ends of a connection.
    return ok && seconds > 0 ? 2.0 * mib / seconds : 0;
}

}  // namespace bench
