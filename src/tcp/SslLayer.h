// TLS state of one TCP connection. Only this layer's sources include OpenSSL.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"

struct SslLayerState;

class CSslLayer {
public:
    CSslLayer();
    ~CSslLayer();
    CSslLayer(const CSslLayer&) = delete;
    CSslLayer& operator=(const CSslLayer&) = delete;

    // Handshake on a connected non-blocking socket; stopEvent (not owned) aborts the wait.
    bool StartServer(SOCKET socket, const SslParameters* params, HANDLE stopEvent, DWORD peerAddress);
    bool StartClient(SOCKET socket, const SslParameters* params, HANDLE stopEvent, DWORD peerAddress);

    // A count, 0 when the peer closed, or -1 (the thread's last error tells why).
    int SslRead(void* buffer, int count);
    int SslWrite(const void* buffer, int count);

    // OpenSSL may hold decrypted bytes that the socket no longer signals.
    bool HasPendingData() const;
    bool IsActive() const;

    bool GetPeerCertificateCN(WCHAR* buffer, DWORD cchBuffer, DWORD* cbNeeded) const;
    bool GetVersion(SslVersionInfo* info) const;

    void Release();

private:
    SslLayerState* m_state;
};
