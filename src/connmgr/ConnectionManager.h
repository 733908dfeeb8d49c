// Registry of the caller's connections; dispatches every operation by the
// kind of its handle.
#pragma once

#include "common/compat.h"
#include "connmgr/TcpConnectionRef.h"
#include "mvksapi.h"
#include "pipe/valtlib.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class CTcpConnection;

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

    // The registered TCP connection of a handle, held for the caller:
    // 0, or ERROR_FILE_NOT_FOUND when no connection has that handle.
    DWORD FindTcpConnection(KSHANDLE handle, CTcpConnectionRef* out);
    // Session of the tunnel that carries a handle, with its tunnel's GUID text.
    DWORD GetTsSessionInfo(KSHANDLE handle, SessionInfo* info, std::wstring* guidText);

    // Stops relays and tunnel managers; CloseConnection does nothing afterwards.
    void Stop();

private:
    static bool IsTcpHandle(KSHANDLE h) { return (h & TCP_HANDLE_FLAG) != 0; }
    static bool IsTunnelHandle(KSHANDLE h) { return (h & TCP_HANDLE_FLAG) == 0 && (h & TUNNEL_HANDLE_FLAG) != 0; }

    // m_csTcp held.
    KSHANDLE TakeTcpHandle();
    DWORD OpenTcp(const ProtocolParameter* param, BOOL bAsync, DWORD dwAttempts, bool listen, KSHANDLE* outHandle);
    void PruneDestructionThreads(bool wait);
    static unsigned __stdcall DestructionThread(void* arg);
    void DestroyRetired(CTcpConnection* conn);

    volatile WORD m_wBaseProductPort = 0;
    volatile WORD m_dwListenPortForTransitConnection = 0;
    CriticalSection m_csPhysical;
    std::map<DWORD, std::wstring> m_mapPhysicalGuids;
    CriticalSection m_csTransmitters;
    CriticalSection m_csTcp;
    std::map<KSHANDLE, CTcpConnection*> m_mapTcpConnections;
    uint64_t m_nHandleCounter = 0;
    volatile LONG m_lClosing = 0;
    CriticalSection m_csTunnels;

    // Under m_csTcp: handles that a connection still bears after it left the
    // map (being destroyed) or before it enters it (accept in progress).
    std::set<KSHANDLE> m_setHandlesHeld;
    // Destruction threads, joined before the manager goes (under m_csTcp).
    std::vector<OwnedHandle> m_destructionThreads;
};
