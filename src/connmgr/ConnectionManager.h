// Registry of the caller's connections; dispatches every operation by the
// kind of its handle.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"

#include <string>

class CConnectionManager {
public:
    CConnectionManager();
    ~CConnectionManager();
    CConnectionManager(const CConnectionManager&) = delete;
    CConnectionManager& operator=(const CConnectionManager&) = delete;

    // Opening and closing.
    DWORD ConnectTo(const ProtocolParameter* param, BOOL bAsync, DWORD dwAttempts, KSHANDLE* outHandle);
    DWORD ListenFrom(const ProtocolParameter* param, KSHANDLE* outHandle, BOOL bTransit);
    DWORD Accept(KSHANDLE listenHandle, DWORD timeoutMs, KSHANDLE* outHandle);
    DWORD CloseConnection(KSHANDLE handle);

    // Data, events and state.
    DWORD ReadData(KSHANDLE handle, void* buffer, DWORD* count, DWORD timeoutMs);
    DWORD WriteData(KSHANDLE handle, const void* buffer, DWORD* count);
    DWORD GetConnectionState(KSHANDLE handle, DWORD* state);
    DWORD RegisterConnectionEventsCallback(KSHANDLE handle, DWORD mask, KsConnectionCallback callback,
                                           DWORD context);
    // Ports come back in network order widened to 32 bits, 0 when none.
    DWORD GetConnectionInfo(KSHANDLE handle, DWORD* localAddress, DWORD* localPort, DWORD* remoteAddress,
                            DWORD* remotePort);

    // TLS; false for tunnel handles and unknown handles.
    bool SslEnable(KSHANDLE handle, const SslParameters* params);
    void SslDisable(KSHANDLE handle);
    bool SslGetPeerCertificateCN(KSHANDLE handle, WCHAR* buffer, DWORD cchBuffer, DWORD* cbNeeded);
    bool SslGetVersion(KSHANDLE handle, SslVersionInfo* info);

    // Transit bookkeeping and session end.
    void RememberPhysicalConnectionParameters(const wchar_t* guidText, WORD port, WORD transitPort);
    void OnSessionClosed(const wchar_t* guidText);

    // Stops relays and tunnel managers; CloseConnection does nothing afterwards.
    void Stop();
};
