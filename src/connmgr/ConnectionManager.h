// Registry of the caller's connections; dispatches every operation by the
// kind of its handle.
#pragma once

#include "common/CompletionPort.h"
#include "common/Locks.h"
#include "common/OwnedHandle.h"
#include "common/ThreadSet.h"
#include "common/compat.h"
#include "connmgr/TcpConnectionRef.h"
#include "datadump/DumpQueries.h"
#include "mvksapi.h"
#include "sessions/SessionInterfaces.h"
#include "tcp/RelayDataCalls.h"
#include "tcp/RelayEndListener.h"
#include "tunnels/TunnelLimits.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <set>
#include <vector>
#include <string>

class CTcpConnection;
class CTransmitterConnection;
class CTSConnMgr;
template <typename T>
class CountedRef;
using CTunnelManagerRef = CountedRef<CTSConnMgr>;

class CConnectionManager final : public ISessionClosedListener, public IDumpConnectionQueries {
public:
    CConnectionManager();
    ~CConnectionManager();
    CConnectionManager(const CConnectionManager&) = delete;
    CConnectionManager& operator=(const CConnectionManager&) = delete;

    // Opening and closing.
    // dialledName: the host name a TCP record was resolved from (UTF-8), empty for an address.
    DWORD ConnectTo(const ProtocolParameter* param, BOOL bAsync, DWORD dwAttempts, KSHANDLE* outHandle,
                    const std::string& dialledName = std::string());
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
                            DWORD* remotePort) override;

    // TLS; false for tunnel handles and unknown handles.
    bool SslEnable(KSHANDLE handle, const SslParameters* params);
    void SslDisable(KSHANDLE handle);
    bool SslGetPeerCertificateCN(KSHANDLE handle, WCHAR* buffer, DWORD cchBuffer, DWORD* cbNeeded);
    bool SslGetVersion(KSHANDLE handle, SslVersionInfo* info);

    // Transit bookkeeping and session end.
    void RememberPhysicalConnectionParameters(const wchar_t* guidText, WORD port, WORD transitPort);
    void OnSessionClosed(const wchar_t* guidText) override;

    // Transit connections (Transit.cpp): a transit listener in the tunnel of
    // a session GUID; what arrives on it is relayed to the base product port
    // through the tunnel of the session's physical side.
    DWORD ListenForTransitConnectionEx(INT iTypeProtocol, const GUID& guid, DWORD port);
    DWORD ListenForTransitConnection(INT iTypeProtocol, const GUID& guid);
    // 1 and the physical side's handle, else 0.
    BOOL TransmitterConnected(KSHANDLE virtualHandle, KSHANDLE* physicalHandle);
    // Registered on transit listeners (mask 13) and on both sides of every
    // relay (mask 44); the context is the manager.
    static void CALLBACK OnKSTransmitterListenerCbEvents(KSHANDLE handle, DWORD event, DWORD context);
    static void CALLBACK OnKSTransmitterConnectionCbEvents(KSHANDLE handle, DWORD event, DWORD context);
    // 1 and the first relay with the handle as either side (only for telling
    // whether there is one: it may go once the lock is left), else 0.
    BOOL FindTransmitterForHandle(KSHANDLE handle, CTransmitterConnection** relay);
    // 1 and the GUID text of the first tunnel manager that owns the handle.
    BOOL FindTunnelGuidForHandle(KSHANDLE handle, std::wstring* guidText);
    // The relays' data calls; null (the default) is the manager's own.
    void SetRelayDataCalls(IRelayDataCalls* calls) { m_pRelayCalls.store(calls); }
    // The manager's own relay data calls (those a relay gets by default).
    IRelayDataCalls* OwnRelayDataCalls() { return &m_ownRelayCalls; }
    size_t RelayCount();

    // Bandwidth limits, carried by a tunnel manager to the service (Bandwidth.cpp).
    DWORD SetBandwidthLimit(DWORD selector, DWORD limit);
    DWORD SetBandwidthLimitPerSession(KSHANDLE handle, DWORD limit);

    // Where session details come from; null (the default) while there is no
    // session manager.
    void SetSessionLookup(ISessionLookup* sessions) { m_pSessions.store(sessions); }

    // The registered TCP connection of a handle, held for the caller:
    // 0, or ERROR_FILE_NOT_FOUND when no connection has that handle.
    DWORD FindTcpConnection(KSHANDLE handle, CTcpConnectionRef* out);
    // Session of the tunnel that carries a handle, with its tunnel's GUID text.
    DWORD GetTsSessionInfo(KSHANDLE handle, SessionInfo* info, std::wstring* guidText) override;
    // The tunnel manager that owns a handle, held for the caller: 0, or
    // ERROR_FILE_NOT_FOUND when none does.
    DWORD FindTunnelManager(KSHANDLE handle, CTunnelManagerRef* out);
    // Limits of the tunnel managers made from now on (tests shorten them).
    void SetTunnelLimits(const TunnelLimits& limits);
    // GUID texts that have a tunnel manager (diagnostics and tests).
    std::set<std::wstring> TunnelManagerNames();

    // Stops relays and tunnel managers; CloseConnection does nothing afterwards.
    void Stop();

private:
    // m_csTcp held.
    KSHANDLE TakeTcpHandle();
    DWORD OpenTcp(const ProtocolParameter* param, BOOL bAsync, DWORD dwAttempts, bool listen, KSHANDLE* outHandle,
                  const std::string& dialledName = std::string());
    DWORD AcceptTcp(KSHANDLE listenHandle, DWORD timeoutMs, KSHANDLE* outHandle);
    DWORD CloseTcp(KSHANDLE handle);
    bool FindForTls(KSHANDLE handle, CTcpConnectionRef* conn);
    // A TCP close is queued on the completion port: the destruction waits
    // for the connection's callbacks, and the closer may be one of them.
    struct QueuedClose;
    struct CloseRun final : PortItem {
        CConnectionManager* manager = nullptr;
        void OnComplete(DWORD error, DWORD bytes) override;
    };
    void DestroyRetired(CTcpConnection* conn);
    void QueuedCloseDone();
    void WaitQueuedCloses();

    // Tunnels (TunnelOps.cpp).
    using TunnelManagerMap = std::map<std::wstring, CTSConnMgr*>;
    // m_csTunnels held: the manager that owns the handle, or the map's end.
    TunnelManagerMap::iterator FindTunnelOwner(KSHANDLE handle);
    // The manager of a GUID text, made and started if needed, held for the
    // caller; m_csTunnels is held for the lookups only.
    DWORD GetTunnelManager(const wchar_t* guidText, CTunnelManagerRef* out);
    // Takes the manager of the text out of the map when it carries no handle
    // and no call but the caller's holds it: true when it did.
    bool RemoveIfUnused(const wchar_t* guidText, CTSConnMgr* manager);
    // Sleeps ms unless Stop comes first: false when it did.
    bool PauseUnlessStopping(DWORD ms);
    DWORD ConnectTunnel(const ProtocolParameter* param, BOOL bAsync, DWORD dwAttempts, KSHANDLE* outHandle);
    DWORD ListenTunnel(const ProtocolParameter* param, KSHANDLE* outHandle, BOOL bTransit);
    DWORD AcceptTunnel(KSHANDLE listenHandle, DWORD timeoutMs, KSHANDLE* outHandle);
    DWORD CloseTunnel(KSHANDLE handle);
    DWORD ReadTunnel(KSHANDLE handle, void* buffer, DWORD* count, DWORD timeoutMs);
    DWORD WriteTunnel(KSHANDLE handle, const void* buffer, DWORD* count);
    DWORD TunnelState(KSHANDLE handle, DWORD* state);
    DWORD RegisterTunnelCallback(KSHANDLE handle, DWORD mask, KsConnectionCallback callback, DWORD context);
    // A manager out of the map: closes everything (each handle's closed
    // event) and destroys it on a thread of its own once no call is inside.
    void RetireTunnelManager(CTSConnMgr* manager);
    static unsigned __stdcall TunnelDestructionThread(void* arg);
    void StopTunnels();

    // Transit (Transit.cpp).
    struct RelayEntry {
        KSHANDLE physical = 0;
        KSHANDLE virtualSide = 0;
        // Held by the entry, and for a while by whoever ends it.
        std::shared_ptr<CTransmitterConnection> relay;
    };
    // The manager's own data calls for relays: its read, write and close.
    class OwnRelayCalls final : public IRelayDataCalls {
    public:
        explicit OwnRelayCalls(CConnectionManager* owner) : m_owner(owner) {}
        BOOL ReadData(KSHANDLE handle, void* buffer, DWORD* count, DWORD timeoutMs) override;
        BOOL WriteData(KSHANDLE handle, const void* buffer, DWORD* count) override;
        void CloseConnection(KSHANDLE handle) override;
        // Plain TCP connections' reads and writes on the completion port (RelayPortCalls.cpp).
        bool CarriedByPort(KSHANDLE handle) override;
        DWORD BeginRead(KSHANDLE handle, void* buffer, DWORD count, IRelayIoDone* done) override;
        DWORD BeginWrite(KSHANDLE handle, const void* buffer, DWORD count, IRelayIoDone* done) override;
        void CancelIo(KSHANDLE handle) override;
        // Tunnels: the manager that owns the handle posts when data came.
        bool SignalsReadable(KSHANDLE handle) override;
        DWORD WhenReadable(KSHANDLE handle, IRelayIoDone* done) override;

    private:
        CConnectionManager* m_owner;
    };
    // Hears of relays that ended themselves: they leave the registry at once
    // and are destroyed on a destruction thread (never on their own).
    class RelayEnds final : public IRelayEndListener {
    public:
        explicit RelayEnds(CConnectionManager* owner) : m_owner(owner) {}
        void OnRelayEnded(CTransmitterConnection* relay) override;

    private:
        CConnectionManager* m_owner;
    };
    void RemoveEndedRelay(CTransmitterConnection* relay);
    static unsigned __stdcall RelayDestructionThread(void* arg);
    DWORD OpenTransitListener(const GUID& guid, DWORD port, bool exForm);
    void OnTransitListenerEvent(KSHANDLE listenHandle, DWORD event);
    void OnTransitConnected(KSHANDLE listenHandle);
    struct TransitJob {
        CConnectionManager* manager;
        KSHANDLE virtualHandle;
    };
    static unsigned __stdcall TransitConnectThread(void* arg);
    // On a transit thread: the physical side, then the relay; both sides
    // close when either cannot be had.
    void ConnectTransit(KSHANDLE virtualHandle);
    void CloseTransitSides(KSHANDLE virtualHandle, KSHANDLE physicalHandle);
    void LogClosedBeforeStart(KSHANDLE virtualHandle);
    // A virtual side between its accept and its relay's start: false when it
    // cannot be noted.
    bool NoteConnecting(KSHANDLE virtualHandle);
    // Forgets it: true when an end event of it came meanwhile.
    bool TakeConnecting(KSHANDLE virtualHandle);
    void OnRelaySideEvent(KSHANDLE handle, DWORD event);
    // Under m_csTransmitters: registers the physical side, makes, stores and
    // starts the relay. False when the start failed and both sides are to close.
    bool StartRelay(KSHANDLE virtualHandle, KSHANDLE physicalHandle);
    bool FindRelayEntry(KSHANDLE handle, RelayEntry* out);
    // Removes exactly this relay if it is still registered: the number of
    // relays before, 0 when another path removed it first.
    size_t Unregister(const RelayEntry& entry);
    // Session end: the far sides of the session's transit connections close,
    // their relays go.
    void EndRelaysOfSession(const wchar_t* guidText, const std::set<KSHANDLE>& handles);
    void StopRelays();
    DWORD Context() const { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(this)); }

    std::atomic<WORD> m_wBaseProductPort{0};
    std::atomic<WORD> m_dwListenPortForTransitConnection{0};
    CriticalSection m_csPhysical;
    std::map<DWORD, std::wstring> m_mapPhysicalGuids;
    CriticalSection m_csTransmitters;
    // Keyed by the relay; the manager owns them.
    std::map<CTransmitterConnection*, RelayEntry> m_mapTransmitterChannels;
    // Virtual sides being connected to their physical side, and whether an
    // end event of theirs came meanwhile (under m_csTransmitters).
    std::map<KSHANDLE, bool> m_mapConnecting;
    CriticalSection m_csTcp;
    std::map<KSHANDLE, CTcpConnection*> m_mapTcpConnections;
    uint64_t m_nHandleCounter = 0;
    std::atomic<LONG> m_lClosing{0};
    // Manual-reset, set by Stop: cuts the pauses between tunnel connect attempts short.
    OwnedHandle m_hStopping;
    CriticalSection m_csTunnels;
    // Compared exactly (case matters); the manager owns them.
    TunnelManagerMap m_mapTunnelManagers;
    TunnelLimits m_tunnelLimits;

    // Under m_csTcp: handles that a connection still bears after it left the
    // map (being destroyed) or before it enters it (accept in progress).
    std::set<KSHANDLE> m_setHandlesHeld;
    // Closes queued on the port and not yet done (under m_queuedClosesLock);
    // the manager waits for them before it goes.
    SRWLOCK m_queuedClosesLock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_queuedClosesDone = CONDITION_VARIABLE_INIT;
    unsigned m_queuedCloses = 0;
    std::vector<QueuedClose*> m_closesToRun;  // under m_queuedClosesLock
    bool m_bCloseRunPosted = false;           // m_closeRun is posted and not yet done
    CloseRun m_closeRun;
    // Destruction threads (relays, tunnel managers), joined before the manager goes.
    ThreadSet m_destructionThreads;
    // A transit connection's connect to its physical side, one thread each,
    // off the event thread that delivers the session's other events.
    ThreadSet m_transitThreads;
    std::atomic<ISessionLookup*> m_pSessions{nullptr};
    OwnRelayCalls m_ownRelayCalls{this};
    RelayEnds m_relayEnds{this};
    std::atomic<IRelayDataCalls*> m_pRelayCalls{nullptr};
};
