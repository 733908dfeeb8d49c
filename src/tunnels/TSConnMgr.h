// CTSConnMgr: the tunnel manager of one terminal session. A pipe client on
// the session's tunnel pipe (named by the session's GUID text) that makes
// tunnel listeners and connections look like ordinary connections: handles
// from the process-wide tunnel handle space, received data queued until read,
// service notifications turned into connection events, reads, writes and
// closes turned into tunnel messages.
//
// Threads: every received message (reply or notification) is handled on the
// pipe channel's dispatcher in arrival order, so what a service sends right
// after a reply finds the record that the reply made. Events go out on the
// event thread (CTunnelEvents). API threads call everything else.
//
// Locks: the table lock guards both tables and every record; it is never held
// while waiting (Transact, Read, Accept, a Write waiting for room, the
// dispatcher waiting for a reader). Order: the pipe client's pending lock
// (reply observers), then the table lock, then the events' locks.
#pragma once

#include "common/Locks.h"
#include "common/RetireGate.h"
#include "mvksapi.h"
#include "pipe/SinglePipeClientEx.h"
#include "tunnels/CloudBridge.h"
#include "tunnels/TunnelEvents.h"
#include "tunnels/TunnelLimits.h"
#include "tunnels/TunnelRecords.h"

#include <atomic>
#include <map>
#include <set>
#include <string>

class CTSConnMgr final : public CSinglePipeClientEx {
public:
    // Throws CValtException* (87 for a GUID text longer than a pipe name may be).
    explicit CTSConnMgr(const wchar_t* guidText, const TunnelLimits& limits = TunnelLimits());
    ~CTSConnMgr() override;
    // Constructs and starts one: 0, or the code of what failed (the pipe
    // classes' error object is caught here, so callers above see codes only).
    static DWORD Create(const wchar_t* guidText, const TunnelLimits& limits, CTSConnMgr** out);

    using CSinglePipeClient::Close;
    using CSinglePipeClient::Connect;
    using CSinglePipeClient::Read;

    const std::wstring& GuidText() const { return m_guidText; }

    BOOL OwnsHandle(KSHANDLE handle);
    DWORD Listen(DWORD port, KSHANDLE* outHandle, BOOL bTransit);
    DWORD Connect(DWORD port, KSHANDLE* outHandle, BOOL bAsync);
    // 1460 when the time-out passes with nothing accepted.
    DWORD Accept(KSHANDLE listenHandle, DWORD timeoutMs, KSHANDLE* outHandle);
    // *length: capacity in, bytes copied out. Bytes copied before a time-out
    // or the far side's close are a success; with none: 1460 or 2250.
    DWORD Read(KSHANDLE handle, void* buffer, DWORD* length, DWORD timeoutMs);
    // One message per call. Waits up to the write limit while the pipe's
    // outgoing queue is full: 1460 with *length 0 when the service took
    // nothing meanwhile.
    DWORD Write(KSHANDLE handle, const void* buffer, DWORD* length);
    // Posts item to the completion port once handle has data to read or has
    // ended (at once when it has): 0, or 2250 for a handle that is not here
    // (item is then the caller's). One item per handle at a time.
    DWORD NotifyReadable(KSHANDLE handle, PortItem* item);
    // Posts the item NotifyReadable holds for handle now, if any.
    void CancelReadable(KSHANDLE handle);
    DWORD Close(KSHANDLE handle);
    DWORD CloseTransitHandle(KSHANDLE handle);
    void CloseAll();
    void GetHandles(std::set<KSHANDLE>* handles);
    DWORD GetState(KSHANDLE handle, DWORD* state);
    DWORD RegisterConnectionEventsCallback(KSHANDLE handle, DWORD mask, KsConnectionCallback callback,
                                           DWORD context);
    DWORD SetBandwidthLimit(DWORD selector, DWORD limit);
    DWORD SetConnectionBandwidthLimit(KSHANDLE handle, DWORD limit);
    void CloseConnectionId(DWORD connId);

    // The pipe connection to the service closed: every handle ends.
    void Close(CConnection* connection) override;
    void OnNotification(const void* msg) override;
    // A data message is kept where the pipe's reader read it.
    void OnHeldNotification(const void* msg, CHeldMessage* held) override;

    // Owner's references (the connection manager): the owner holds the first,
    // every call that found this manager one more until it has left.
    void AddRef() { m_gate.AddRef(); }
    void ReleaseRef() { m_gate.ReleaseRef(); }
    // Once the owner dropped the manager: waits until no call is inside.
    void Retire() { m_gate.Retire(); }
    // The owner is ending this manager (KsCleanUp, the session's end): a
    // write waiting for the service gives up with 1627, the dispatcher stops
    // waiting for readers.
    void Shutdown();
    // No handle, and no references but refs (under the owner's lookup lock,
    // where references are taken).
    bool Unused(LONG refs);

    // Diagnostics and tests.
    DWORD QueuedBytes(KSHANDLE handle);
    // Bytes of the pipe's segments handle's queued data keeps from reuse.
    DWORD HeldSegmentBytes(KSHANDLE handle);
    size_t ConnectionCount();
    size_t ListenerCount();
    size_t HeldBackEvents() { return m_events.HeldBackCount(); }
    bool HasCloudStorage() const { return m_pCloudStorage != nullptr; }

protected:
    void OnUnmatchedReply(const void* reply) override;

private:
    class ListenReply;
    class OpenReply;
    using ConnectionMap = std::map<KSHANDLE, TunnelConnectionPtr>;
    using ListenerMap = std::map<KSHANDLE, TunnelListenerPtr>;

    // Table lock held.
    TunnelConnectionPtr FindConnection(KSHANDLE handle);
    TunnelConnectionPtr FindByConnId(DWORD connId);
    TunnelConnectionPtr NewConnection(DWORD openId, DWORD connId, DWORD portId, TunnelConnection::State state);
    DWORD CloseLocked(KSHANDLE handle, bool withEvent);
    void DropConnection(const TunnelConnectionPtr& conn);
    void WakeReader(const TunnelConnectionPtr& conn);
    void PostReadable(const TunnelConnectionPtr& conn);
    void EndEvent(const TunnelConnectionPtr& conn, DWORD event);
    void WakeDispatcher();

    // Notifications (dispatcher).
    void OnOpenNotice(const TunnelMessage& m);
    void OnAccepted(const TunnelMessage& m);
    // held (if any): the message n lies in, kept instead of copied when worth it.
    void OnNotice(const void* msg, CHeldMessage* held);
    void OnData(const tunnelwire::Notice& n, CHeldMessage* held);
    void OnCloudConfig(const TunnelMessage& m);
    void OnCloudData(const tunnelwire::Notice& n);
    // Waits (table lock held on entry and exit, released meanwhile) until
    // conn has room for more; false when conn was cut off or went instead.
    bool WaitForReceiveRoom(CsGuard* lock, TunnelConnectionPtr* conn);
    void CutOff(const TunnelConnectionPtr& conn, DWORD waitedMs);
    // Destruction: waits for queued writes while the service takes them.
    void DrainOutgoing();

    const std::wstring m_guidText;
    const TunnelLimits m_limits;
    CriticalSection m_csTable;  // recursive
    ListenerMap m_listeners;
    ConnectionMap m_connections;
    CTunnelEvents m_events;
    AwsIF* m_pCloudStorage = nullptr;  // dispatcher only, and the destructor
    std::atomic<LONG> m_nOpenId{0};

    // The dispatcher waits on m_hRecvRoom for a reader to make room.
    OwnedHandle m_hRecvRoom;       // auto-reset
    OwnedHandle m_hStopping;       // manual-reset: Shutdown or destruction began
    bool m_bDispatcherWaiting = false;  // under m_csTable
    KSHANDLE m_hWaitingFor = 0;         // under m_csTable

    RetireGate m_gate;
};
