// TLS state of one TCP connection. Only this layer's sources include OpenSSL.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"
#include "common/Locks.h"
#include "tcp/SslHolders.h"

#include <atomic>
#include <memory>
#include <string>

struct SslVerifyInfo;

// How a handshake waits between tries. The connection answers from the
// socket's own network event, its readiness events and its stop event, so a
// handshake moves on as soon as the peer's bytes arrive.
class ISslHandshakeWaits {
public:
    enum Result { kReady, kStopped, kTimedOut };
    // Until the socket may have bytes to read (forWrite: room to write), the
    // connection stops, or timeoutMs pass. kReady may be early: the caller
    // simply tries again.
    virtual Result WaitForSocket(bool forWrite, DWORD timeoutMs) = 0;

protected:
    ~ISslHandshakeWaits() = default;
};

// What a session's record buffers are sized for (see SslRecordIo.cpp).
struct RecordBuffers {
    DWORD burstBytes = 0;    // read since the socket was last found dry
    bool streaming = false;  // read buffers are the large kind
    bool largeSend = false;  // a send buffer sits in front of the socket
};

// One SSL object is entered by one thread at a time: m_csTls is held around
// each OpenSSL call on it and never across a wait, so a reader waiting for
// data never holds up a writer.
class CSslLayer {
public:
    // A whole handshake, from the first try to the peer's verdict. A TLS
    // handshake is two round trips and a few kilobytes of certificates: a
    // minute leaves room for very slow links and lossy retransmissions.
    static const DWORD kHandshakeLimitMs = 60000;

    CSslLayer();
    ~CSslLayer();
    CSslLayer(const CSslLayer&) = delete;
    CSslLayer& operator=(const CSslLayer&) = delete;

    // Handshake on a connected non-blocking socket; waits (not owned) tells
    // when to try again and carries the connection's stop. peerAddress is the
    // peer's IPv4 address in network order, for the host-name check.
    // A null params record makes a client that presents and verifies nothing.
    bool StartServer(SOCKET socket, const SslParameters* params, ISslHandshakeWaits* waits, DWORD peerAddress);
    bool StartClient(SOCKET socket, const SslParameters* params, ISslHandshakeWaits* waits, DWORD peerAddress);
    // Why the last start failed: ERROR_TIMEOUT (time limit), ERROR_OPERATION_ABORTED
    // (the connection stopped), ERROR_INVALID_DATA (files or records that cannot
    // be used), ERROR_CONNECTION_INVALID (the handshake or the peer failed); 0 after success.
    DWORD StartFailure() const { return m_dwStartFailure; }
    // Tests shorten the time limit; it applies to the next start.
    void SetHandshakeLimit(DWORD ms) { m_handshakeLimitMs = ms; }

    // The host name the connection was dialled by (UTF-8), empty when it was
    // dialled by address or accepted. A client sends it as SNI, and the
    // host-name check holds the certificate to it. Kept across sessions.
    void SetDialledName(const std::string& name) { m_dialledName = name; }

    // A count, 0 when the peer closed the stream with close_notify, or -1
    // with the thread's Winsock error set: WSAEWOULDBLOCK when the socket
    // has nothing more for now, kTruncatedStream when the peer's side ended
    // without close_notify (the data may have been cut short; the session
    // is released and the reason logged).
    enum : int { kTruncatedStream = WSAEDISCON };
    int SslRead(void* buffer, int count);
    // A count taken (encrypted; maybe not all sent yet), or -1 as for SslRead.
    int SslWrite(const void* buffer, int count);
    // Encrypted bytes that SslWrite took but the socket did not yet: the
    // writer flushes them before its write is done.
    DWORD UnsentBytes() const { return m_dwUnsent.load(); }
    // 0 when everything is sent, else -1 with the Winsock error (WSAEWOULDBLOCK: wait for room).
    int SslFlush();

    // The last read returned data, so OpenSSL may hold decrypted bytes that
    // the socket no longer signals.
    bool HasPendingData() const { return m_bPending.load(); }
    bool IsActive() const { return m_bActive.load(); }

    bool GetPeerCertificateCN(WCHAR* buffer, DWORD cchBuffer, DWORD* cbNeeded);
    bool GetVersion(SslVersionInfo* info);

    // Frees the session and everything set up for it; the layer is plain again.
    void Release();
    // The connection closes: an active session first sends close_notify (as
    // far as the socket takes it at once), then it is released.
    void Close();

    // Logs text and OpenSSL's oldest queued error, both at level 0.
    void LogSslError(const wchar_t* text);

private:
    bool BeginSession(SOCKET socket, DWORD peerAddress);
    // m_csTls held: the context for this session's files, shared with other
    // sessions made from the same files, else made and then kept.
    bool UseContext(bool server, const SslParameters* params);
    // m_csTls held: a context of its own for this session.
    bool MakeContext(bool server, const SslParameters* params);
    bool CreateSsl(bool server);
    // m_csTls held: mutual authentication on the server side.
    bool SetUpClientVerification(const SslParameters& params);
    bool Handshake(bool server, ISslHandshakeWaits* waits);
    bool VerifyPeerAfterHandshake(bool server, const SslParameters* params);
    bool Activate();
    // Records why the start failed; false, for the caller to return.
    bool Fail(DWORD reason);
    void ReleaseLocked();
    // m_csTls held: sends what the buffer holds, as far as the socket takes it.
    int FlushLocked();
    // Argument check of SslRead/SslWrite; sets the Winsock error when false.
    static bool ValidTransfer(const void* buffer, int count);
    // m_csTls held: the session can carry data; sets the Winsock error when false.
    bool SessionUsable() const;

    std::unique_ptr<SslVerifyInfo> m_pVerifyInfo;  // server side only
    SOCKET m_socket = INVALID_SOCKET;
    ssltls::OwnedSslCtx m_pCtx;
    ssltls::OwnedSsl m_pSsl;
    ssltls::OwnedX509Store m_pTrust;  // the CA file loaded for the peer check, or empty
    std::atomic<bool> m_bActive{false};
    std::atomic<bool> m_bPending{false};
    std::atomic<DWORD> m_dwUnsent{0};
    RecordBuffers m_buffers;
    DWORD m_peerAddr = 0;
    std::string m_peerCN;  // UTF-8, valid when m_bHasPeerCN
    std::string m_dialledName;
    bool m_bHasPeerCN = false;
    DWORD m_handshakeLimitMs = kHandshakeLimitMs;
    DWORD m_dwStartFailure = 0;
    CriticalSection m_csTls;
    // Held for a whole start, so two starts never interleave; not taken by
    // reads, writes or Release.
    CriticalSection m_csStart;
};
