// Per-session contexts and the identities loaded into them.
#include "tcp/SslInternal.h"
#include "tcp/SslKeyLog.h"

#include <atomic>

namespace ssltls {

namespace {

// Set once InitLibrary succeeded: until then OpenSSL holds nothing anywhere.
std::atomic<LONG> g_bLibraryStarted{0};

// A key under a pass phrase fails to load instead of prompting on a console
// that a DLL's host does not have.
int NoPassphrase(char*, int, int, void*) { return 0; }

// A context serves many sessions (see SslSharedContexts.cpp), yet each
// session is a full handshake, as when every session made its own context
// and no ticket of another could be decrypted: a resumed session would skip
// the client certificate and its revocation check, and resuming on a server
// that demands a certificate fails outright without a session-id context.
SSL_TICKET_RETURN IgnoreTicket(SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS, void*) {
    return SSL_TICKET_RETURN_IGNORE_RENEW;
}

}  // namespace

// No openssl.cnf is ever read: OpenSSL looks for it where OPENSSL_CONF says
// and in the folder named when it was built, which a Windows host resolves
// on its current drive (C:\var\cache\...) - a folder any user can create -
// and such a file can load an engine DLL into the host. Asked for before any
// other OpenSSL call, this also holds when OpenSSL later loads the
// configuration for its providers.
//
// No exit handler either: OpenSSL would register OPENSSL_cleanup with the C
// runtime's process-wide _onexit table, which calls it at process exit, long
// after a host unloaded the DLL. The DLL cleans up when it is unloaded
// (LibraryUnload).
bool InitLibrary() {
    // First of all, while OpenSSL has allocated nothing.
    UseBufferStock();
    const bool ok = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT |
                                         OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                     nullptr) == 1;
    if (ok) g_bLibraryStarted = 1;
    return ok;
}

bool LibraryStarted() { return g_bLibraryStarted.load() != 0; }

OwnedSslCtx NewContext() {
    OwnedSslCtx owned(SSL_CTX_new(TLS_method()));
    SSL_CTX* ctx = owned.get();
    if (ctx == nullptr) return OwnedSslCtx();
    // SSL 3.0, TLS 1.0 and 1.1 are broken; OpenSSL 3 has no SSL 3.0 at all.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return OwnedSslCtx();
    // 112-bit security for keys, groups and signatures, in the handshake
    // and in every verification made with this context's settings: no RSA
    // or DH under 2048 bits, no SHA-1 or MD5 signatures.
    SSL_CTX_set_security_level(ctx, kSecurityLevel);
    // TLS 1.2 only with forward secrecy and AEAD (TLS 1.3 has nothing else),
    // in our order when serving.
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return OwnedSslCtx();
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
    // Session ids are still sent, as by a context of one session's own.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    if (SSL_CTX_set_session_ticket_cb(ctx, nullptr, IgnoreTicket, nullptr) != 1) return OwnedSslCtx();
    // Write retries come with the rest of the caller's buffer.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SslKeyLogAttach(ctx);
    return owned;
}

bool LoadServerIdentity(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile,
                        const std::string& chainFile) {
    if (certFile.empty() || keyFile.empty()) return false;
    if (SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    if (chainFile.empty()) return true;

    OwnedBio in(BIO_new(BIO_s_file()));
    if (!in || BIO_read_filename(in.get(), chainFile.c_str()) <= 0) return false;
    ERR_clear_error();
    // A chain file that is the certificate file starts with the server's own certificate.
    if (chainFile == certFile) {
        OwnedX509 own(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!own) return false;
    }
    SSL_CTX_clear_extra_chain_certs(ctx);
    for (;;) {
        OwnedX509 cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        if (SSL_CTX_add_extra_chain_cert(ctx, cert.get()) != 1) return false;
        // The context took this reference.
        (void)cert.release();
    }
    unsigned long err = ERR_peek_error();
    if (err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
        ERR_clear_error();
        return true;
    }
    return false;
}

bool LoadClientIdentity(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
    if (certFile.empty() || keyFile.empty()) return false;
    return SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
}

}  // namespace ssltls
