// TLS sessions on a connection's socket: handshake in either role, reads,
// writes and release.
#include "tcp/SslLayer.h"

#include "common/Deadline.h"
#include "logging/Logger.h"
#include "tcp/SslInternal.h"

#include <cstdio>
#include <new>
#include <utility>

namespace {

bool SniFits(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

}  // namespace

// Runs one TLS session over a socket that it neither opens nor closes. A start goes through
// context, SSL object, handshake and peer check, and reads, writes and flushes are refused until
// its last step marks the session active. m_csStart lets one start run at a time, while m_csTls
// guards the session itself and is given up during socket waits and the peer check, so another
// thread can release the session midway; the later steps look for that. Transfers turn OpenSSL's
// results into socket-style ones: a count, or -1 with a Winsock error. ReleaseLocked returns the
// object to its empty state, ready for another start.
CSslLayer::CSslLayer() = default;

CSslLayer::~CSslLayer() { Release(); }

// Takes the oldest error off OpenSSL's queue. With an empty queue it reports the socket error, so
// call it before anything that could overwrite that value.
void CSslLayer::LogSslError(const wchar_t* text) {
    if (g_pLogger == nullptr) return;
    unsigned long err = ERR_get_error();
    char buf[256];
    if (err != 0) {
        ERR_error_string_n(err, buf, sizeof(buf));
    } else {
        // The session failed below OpenSSL: the socket closed or failed.
        snprintf(buf, sizeof(buf), "no OpenSSL error queued, socket error %d", WSAGetLastError());
    }
    WCHAR wide[256];
    ssltls::CopyToWideField(wide, 256, buf, CP_ACP);
    LogMessage(g_pLogger, LOG_ERROR, L"CSslLayer::LogSslError: %s (0x%p)", text ? text : L"", this);
    LogMessage(g_pLogger, LOG_ERROR, L"CSslLayer::LogSslError: %s (0x%p)", wide, this);
}

bool CSslLayer::Fail(DWORD reason) {
    m_dwStartFailure = reason;
    return false;
}

// Caller holds m_csStart. The ERROR_INVALID_DATA set here stays the reason for any later step that
// returns plain false, until the peer check replaces it.
bool CSslLayer::BeginSession(SOCKET socket, DWORD peerAddress) {
    CsGuard lock(m_csTls);
    // Leftovers of a start that failed before its handshake.
    ReleaseLocked();
    m_dwStartFailure = ERROR_INVALID_DATA;
    m_socket = socket;
    m_peerAddr = peerAddress;
    if (!ssltls::InitLibrary()) {
        LogSslError(L"Init SSL.");
        return false;
    }
    return true;
}

bool CSslLayer::UseContext(bool server, const SslParameters* params) {
    const ssltls::ContextFiles files = ssltls::FilesOf(server, params);
    ssltls::FileStamp stamp;
    ssltls::ContextSet shared;
    if (ssltls::shared_contexts::Find(files, &stamp, &shared)) {
        m_pCtx = std::move(shared.ctx);
        if (m_pVerifyInfo) m_pVerifyInfo->crlStore = std::move(shared.crls);
        m_pTrust = std::move(shared.trust);
        return true;
    }
    if (!MakeContext(server, params)) return false;
    if (ssltls::ChecksPeer(files)) {
        // A CA file that does not load now is read again after the
        // handshake, which then fails as it always did; nothing is kept.
        m_pTrust = ssltls::LoadTrustStore(files.ca);
        if (!m_pTrust) return true;
    }
    ssltls::shared_contexts::Store(files, stamp, m_pCtx.get(),
                                   m_pVerifyInfo ? m_pVerifyInfo->crlStore.get() : nullptr, m_pTrust.get());
    return true;
}

bool CSslLayer::MakeContext(bool server, const SslParameters* params) {
    m_pCtx = ssltls::NewContext();
    SSL_CTX* ctx = m_pCtx.get();
    if (ctx == nullptr) {
        LogSslError(L"Create a new SSL_CTX object as framework for TLS/SSL enabled functions.");
        return false;
    }
    if (server) {
        if (!ssltls::LoadServerIdentity(ctx, ssltls::PathField(params->szCertificateFile),
                                        ssltls::PathField(params->szPrivateKeyFile),
                                        ssltls::PathField(params->szChainFile)))
            return false;
        return !params->bMutualAuth || SetUpClientVerification(*params);
    }
    if (params == nullptr || !params->bMutualAuth) return true;
    if (!ssltls::LoadClientIdentity(ctx, ssltls::PathField(params->szCertificateFile),
                                    ssltls::PathField(params->szPrivateKeyFile)))
        return false;
    // A TLS 1.3 client finishes its handshake before the server has judged
    // its certificate, and would learn of a refusal only at its first
    // read. In TLS 1.2 the server's Finished follows its verdict, so a
    // completed handshake means the certificate was accepted, in the same
    // two round trips, and whatever the server does with session tickets.
    return SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1;
}

bool CSslLayer::CreateSsl(bool server) {
    CsGuard lock(m_csTls);
    m_pSsl.reset(SSL_new(m_pCtx.get()));
    SSL* ssl = m_pSsl.get();
    if (ssl == nullptr) {
        LogSslError(L"Create a new SSL structure for a connection.");
        return false;
    }
    if (m_pVerifyInfo) {
        m_pVerifyInfo->ssl = ssl;
        SSL_set_app_data(ssl, m_pVerifyInfo.get());
    }
    // The session makes the socket's BIO and owns it.
    if (SSL_set_fd(ssl, static_cast<int>(m_socket)) <= 0) {
        LogSslError(L"Connect the SSL object with a file descriptor.");
        return false;
    }
    // The name a client dialled tells a server of many names which to show.
    // SNI carries ASCII host names only; another name goes unsent (and no
    // certificate can name it for the host-name check either).
    if (!server && SniFits(m_dialledName) && SSL_set_tlsext_host_name(ssl, m_dialledName.c_str()) != 1) {
        LogSslError(L"Set the server name (SNI).");
        return false;
    }
    ssltls::SetUpRecordIo(ssl);
    return true;
}

// Tries, then waits on the socket until the next try can get further; the
// whole handshake has one time limit, so a peer that trickles its bytes
// cannot hold the caller longer than one that sends nothing.
bool CSslLayer::Handshake(bool server, ISslHandshakeWaits* waits) {
    SSL* ssl = m_pSsl.get();
    const Deadline deadline(m_handshakeLimitMs);
    for (;;) {
        bool forWrite;
        DWORD left;
        {
            CsGuard lock(m_csTls);
            // Released by another thread (disable or close) meanwhile.
            if (m_pSsl.get() != ssl || ssl == nullptr) return Fail(ERROR_OPERATION_ABORTED);
            ERR_clear_error();
            int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
            if (r > 0) return true;
            int err = SSL_get_error(ssl, r);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                LogSslError(server ? L"SSL accept." : L"SSL connect.");
                ReleaseLocked();
                return Fail(ERROR_CONNECTION_INVALID);
            }
            forWrite = err == SSL_ERROR_WANT_WRITE;
            left = deadline.LeftMs();
            if (left == 0) {
                LogMessage(g_pLogger, LOG_ERROR, L"CSslLayer::Handshake: %s not complete within %u ms, timeout (0x%p)",
                           server ? L"SSL accept" : L"SSL connect", deadline.LimitMs(), this);
                ReleaseLocked();
                return Fail(ERROR_TIMEOUT);
            }
        }
        if (waits->WaitForSocket(forWrite, left) == ISslHandshakeWaits::kStopped)
            return Fail(ERROR_OPERATION_ABORTED);
    }
}

bool CSslLayer::VerifyPeerAfterHandshake(bool server, const SslParameters* params) {
    m_dwStartFailure = ERROR_CONNECTION_INVALID;
    if (params == nullptr) return true;
    std::string caFile = ssltls::PathField(params->szCAFile);
    if (caFile.empty()) return true;
    ssltls::PeerCertificates peer;
    ssltls::OwnedX509Store trust;
    {
        CsGuard lock(m_csTls);
        if (!m_pSsl) return Fail(ERROR_OPERATION_ABORTED);
        ssltls::TakePeerCertificates(m_pSsl.get(), &peer);
        // Its own reference: a Release by another thread meanwhile frees the session's.
        trust = ssltls::UpRef(m_pTrust.get());
    }
    // Name resolution can take a while; the session's lock is not needed for it.
    std::string cn;
    bool hasName = false;
    ssltls::PeerCheck check;
    check.server = server;
    check.checkHostName = params->bCheckHostName != 0;
    check.peerAddr = m_peerAddr;
    if (!check.server) check.dialledName = m_dialledName;
    bool ok = ssltls::VerifyPeer(peer, trust.get(), caFile, check, &cn, &hasName);
    CsGuard lock(m_csTls);
    if (hasName) {
        m_peerCN = cn;
        m_bHasPeerCN = true;
    }
    if (!ok) ReleaseLocked();
    return ok;
}

bool CSslLayer::StartServer(SOCKET socket, const SslParameters* params, ISslHandshakeWaits* waits,
                            DWORD peerAddress) {
    if (m_bActive) return true;
    if (socket == 0 || socket == INVALID_SOCKET || params == nullptr || waits == nullptr)
        return Fail(ERROR_INVALID_DATA);
    // A second start waits for the first and then finds the session it made.
    CsGuard starting(m_csStart);
    if (m_bActive) return true;
    if (!BeginSession(socket, peerAddress)) return false;
    {
        CsGuard lock(m_csTls);
        m_pVerifyInfo.reset(new (std::nothrow) SslVerifyInfo);
        if (!m_pVerifyInfo) return false;
        if (!UseContext(true, params)) return false;
        m_pVerifyInfo->ctx = m_pCtx.get();
        m_pVerifyInfo->socket = socket;
    }
    if (!CreateSsl(true) || !Handshake(true, waits) || !VerifyPeerAfterHandshake(true, params)) return false;
    return Activate();
}

bool CSslLayer::SetUpClientVerification(const SslParameters& params) {
    DWORD crlError = ERROR_SUCCESS;
    switch (ssltls::SetUpClientVerification(m_pCtx.get(), m_pVerifyInfo.get(), ssltls::PathField(params.szCAFile),
                                            ssltls::PathField(params.szCRLFile), &crlError)) {
    case ssltls::ClientVerification::kReady:
        return true;
    case ssltls::ClientVerification::kNoRevocationList:
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CSslLayer::StartServer: no revocation list loaded from the CRL file %.260s, err=%u (0x%p)",
                   params.szCRLFile, crlError, this);
        return false;
    default:
        return false;
    }
}

bool CSslLayer::StartClient(SOCKET socket, const SslParameters* params, ISslHandshakeWaits* waits,
                            DWORD peerAddress) {
    if (m_bActive) return true;
    if (socket == 0 || socket == INVALID_SOCKET || waits == nullptr) return Fail(ERROR_INVALID_DATA);
    CsGuard starting(m_csStart);
    if (m_bActive) return true;
    if (!BeginSession(socket, peerAddress)) return false;
    {
        CsGuard lock(m_csTls);
        if (!UseContext(false, params)) return false;
    }
    if (!CreateSsl(false) || !Handshake(false, waits) || !VerifyPeerAfterHandshake(false, params)) return false;
    return Activate();
}

bool CSslLayer::Activate() {
    CsGuard lock(m_csTls);
    if (!m_pSsl) return Fail(ERROR_OPERATION_ABORTED);  // released by another thread meanwhile
    m_bActive = true;
    m_dwStartFailure = ERROR_SUCCESS;
    return true;
}

// A zero count is refused because a read result of 0 already means that the peer closed the
// stream.
bool CSslLayer::ValidTransfer(const void* buffer, int count) {
    if (buffer != nullptr && count > 0) return true;
    WSASetLastError(WSAEINVAL);
    return false;
}

bool CSslLayer::SessionUsable() const {
    if (m_bActive && m_pSsl) return true;
    WSASetLastError(WSAENOTCONN);
    return false;
}

int CSslLayer::SslRead(void* buffer, int count) {
    if (!ValidTransfer(buffer, count)) return -1;
    CsGuard lock(m_csTls);
    if (!SessionUsable()) return -1;
    SSL* ssl = m_pSsl.get();
    ERR_clear_error();
    int n = SSL_read(ssl, buffer, count);
    int sockErr = WSAGetLastError();
    if (n > 0) {
        m_bPending = true;
        ssltls::AfterRead(ssl, &m_buffers, n);
        return n;
    }
    int err = SSL_get_error(ssl, n);
    bool queueEmpty = ERR_peek_error() == 0;
    if (err == SSL_ERROR_ZERO_RETURN) {
        m_bPending = false;
        return 0;  // the peer closed the stream
    }
    // An end of the socket's stream without close_notify: whoever cut the
    // TCP connection may have cut the data short, so it is no clean end.
    if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CSslLayer::SslRead: the peer ended the connection without close_notify, the data may be cut "
                   L"short (0x%p)",
                   this);
        ERR_clear_error();
        ReleaseLocked();
        WSASetLastError(kTruncatedStream);
        return -1;
    }
    if (err == SSL_ERROR_WANT_READ) {
        m_bPending = false;
        ssltls::AfterSocketDry(ssl, &m_buffers);
        WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    if (queueEmpty && (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_SYSCALL)) {
        WSASetLastError(err == SSL_ERROR_WANT_WRITE ? WSAEWOULDBLOCK
                                                    : (sockErr != 0 && sockErr != WSAEWOULDBLOCK ? sockErr : WSAECONNRESET));
        return -1;
    }
    LogSslError(L"Read data (SSL).");
    ReleaseLocked();
    WSASetLastError(WSAECONNABORTED);
    return -1;
}

int CSslLayer::SslWrite(const void* buffer, int count) {
    if (!ValidTransfer(buffer, count)) return -1;
    CsGuard lock(m_csTls);
    if (!SessionUsable()) return -1;
    SSL* ssl = m_pSsl.get();
    ERR_clear_error();
    ssltls::BeforeWrite(ssl, &m_buffers, count);
    int n = SSL_write(ssl, buffer, count);
    int sockErr = WSAGetLastError();
    if (n > 0) {
        // What the socket does not take now, SslFlush sends later.
        FlushLocked();
        return n;
    }
    int err = SSL_get_error(ssl, n);
    bool queueEmpty = ERR_peek_error() == 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    if (queueEmpty && (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN)) {
        // The session stays; the stream is gone, so the write fails rather than retries.
        WSASetLastError(sockErr != 0 && sockErr != WSAEWOULDBLOCK ? sockErr : WSAECONNRESET);
        return -1;
    }
    LogSslError(L"Write data (SSL).");
    ReleaseLocked();
    WSASetLastError(WSAECONNABORTED);
    return -1;
}

int CSslLayer::FlushLocked() {
    BIO* out = SSL_get_wbio(m_pSsl.get());
    int r = BIO_flush(out);
    m_dwUnsent = static_cast<DWORD>(BIO_wpending(out));
    if (r > 0) {
        ssltls::AfterSent(m_pSsl.get(), &m_buffers);
        return 0;
    }
    if (BIO_should_retry(out)) {
        WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    int sockErr = WSAGetLastError();
    WSASetLastError(sockErr != 0 && sockErr != WSAEWOULDBLOCK ? sockErr : WSAECONNRESET);
    return -1;
}

int CSslLayer::SslFlush() {
    CsGuard lock(m_csTls);
    if (!SessionUsable()) return -1;
    return FlushLocked();
}

// cchBuffer counts characters but *cbNeeded gets bytes, both including the terminator: a name of 4
// characters needs cchBuffer 5 and reports 10. A null buffer asks for the size alone. When the
// buffer is too small the size has already been stored, so the caller can retry.
bool CSslLayer::GetPeerCertificateCN(WCHAR* buffer, DWORD cchBuffer, DWORD* cbNeeded) {
    std::wstring name;
    {
        CsGuard lock(m_csTls);
        if (!m_bActive || !m_bHasPeerCN) return false;
        name = ssltls::Utf8ToWide(m_peerCN);
    }
    DWORD needed = static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
    if (cbNeeded) *cbNeeded = needed;
    if (buffer == nullptr) return cbNeeded != nullptr;
    if (cchBuffer < name.size() + 1) return false;
    wmemcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

bool CSslLayer::GetVersion(SslVersionInfo* info) {
    if (info == nullptr) return false;
    ZeroMemory(info, sizeof(*info));
    CsGuard lock(m_csTls);
    info->bActive = m_bActive ? 1 : 0;
    if (!m_bActive || !m_pSsl) return false;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(m_pSsl.get());
    if (cipher == nullptr) return false;
    ssltls::CopyToWideField(info->szProtocol, 260, SSL_get_version(m_pSsl.get()), CP_ACP);
    ssltls::CopyToWideField(info->szCipherVersion, 260, SSL_CIPHER_get_version(cipher), CP_ACP);
    ssltls::CopyToWideField(info->szCipherName, 260, SSL_CIPHER_get_name(cipher), CP_ACP);
    char description[256] = {};
    if (SSL_CIPHER_description(cipher, description, sizeof(description)))
        ssltls::CopyToWideField(info->szCipherDescription, 260, description, CP_ACP);
    return true;
}

// Waits for a transfer in progress. A handshake lets it in between two tries and then ends with
// ERROR_OPERATION_ABORTED.
void CSslLayer::Release() {
    CsGuard lock(m_csTls);
    ReleaseLocked();
}

void CSslLayer::Close() {
    CsGuard lock(m_csTls);
    if (m_bActive && m_pSsl) {
        SSL* ssl = m_pSsl.get();
        ERR_clear_error();
        // One try: the alert goes out with whatever the socket takes now;
        // the peer's own close_notify is not waited for.
        if (SSL_shutdown(ssl) < 0) ERR_clear_error();
        BIO_flush(SSL_get_wbio(ssl));
    }
    ReleaseLocked();
}

void CSslLayer::ReleaseLocked() {
    m_bActive = false;
    m_bPending = false;
    m_dwUnsent = 0;
    m_buffers = RecordBuffers();
    // The session first: the verification record is its application data.
    m_pSsl.reset();
    m_pCtx.reset();
    m_pTrust.reset();
    m_pVerifyInfo.reset();
    m_peerCN.clear();
    m_bHasPeerCN = false;
}
