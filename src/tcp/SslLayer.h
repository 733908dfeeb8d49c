// TLS state of one TCP connection. Only this layer's sources include OpenSSL.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"
#include "common/Locks.h"

#include <atomic>
#include <string>

struct ssl_st;
struct ssl_ctx_st;
struct SslVerifyInfo;

// One SSL object is entered by one thread at a time: m_csTls is held around
// each OpenSSL call on it and never across a wait, so a reader waiting for
// data never holds up a writer.
class CSslLayer {
public:
    CSslLayer();
    ~CSslLayer();
    CSslLayer(const CSslLayer&) = delete;
    CSslLayer& operator=(const CSslLayer&) = delete;

    // Handshake on a connected non-blocking socket, polling every 10 ms;
    // stopEvent (not owned, may be null) ends the wait. peerAddress is the
    // peer's IPv4 address in network order, for the host-name check.
    // A null params record makes a client that presents and verifies nothing.
    bool StartServer(SOCKET socket, const SslParameters* params, HANDLE stopEvent, DWORD peerAddress);
    bool StartClient(SOCKET socket, const SslParameters* params, HANDLE stopEvent, DWORD peerAddress);

    // A count, 0 when the peer closed, or -1 with the thread's Winsock error
    // set: WSAEWOULDBLOCK when the socket has nothing more for now.
    int SslRead(void* buffer, int count);
    int SslWrite(const void* buffer, int count);

    // The last read returned data, so OpenSSL may hold decrypted bytes that
    // the socket no longer signals.
    bool HasPendingData() const { return m_bPending.load(); }
    bool IsActive() const { return m_bActive.load(); }

    bool GetPeerCertificateCN(WCHAR* buffer, DWORD cchBuffer, DWORD* cbNeeded);
    bool GetVersion(SslVersionInfo* info);

    // Frees the session and everything set up for it; the layer is plain again.
    void Release();

    // Logs text and OpenSSL's oldest queued error, both at level 0.
    void LogSslError(const wchar_t* text);

private:
    bool BeginSession(SOCKET socket, HANDLE stopEvent, DWORD peerAddress);
    bool CreateSsl();
    bool Handshake(bool server);
    bool VerifyPeerAfterHandshake(const SslParameters* params);
    bool Activate();
    // false when the stop event is signalled.
    bool PollWait();
    void ReleaseLocked();
    // Argument check of SslRead/SslWrite; sets the Winsock error when false.
    static bool ValidTransfer(const void* buffer, int count);
    // m_csTls held: the session can carry data; sets the Winsock error when false.
    bool SessionUsable() const;

    SslVerifyInfo* m_pVerifyInfo = nullptr;
    SOCKET m_socket = INVALID_SOCKET;
    ssl_ctx_st* m_pCtx = nullptr;
    ssl_st* m_pSsl = nullptr;
    std::atomic<bool> m_bActive{false};
    HANDLE m_hStop = nullptr;
    std::atomic<bool> m_bPending{false};
    DWORD m_peerAddr = 0;
    std::string m_peerCN;  // UTF-8, valid when m_bHasPeerCN
    bool m_bHasPeerCN = false;
    CriticalSection m_csTls;
    // Held for a whole start, so two starts never interleave; not taken by
    // reads, writes or Release.
    CriticalSection m_csStart;
};
