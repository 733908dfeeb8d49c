// The tunnel pipe of one session in the stand-in service: carries tunnels to
// real TCP endpoints on loopback. A tunnel listen on port P listens on a TCP
// port of its own (127.0.0.1, chosen by the system; ListenPorts tells it)
// and offers each TCP client as PROXYAPI_ACCEPTED; a tunnel open to port P
// connects to 127.0.0.1:P. Bytes go both ways as PROXYAPI_DATA; either side's
// close ends the other. Control calls drive the failure cases.
//
// Transit: a listen with bit 31 set is a transit listener, served like any
// other (TransitPorts tells its TCP port apart). What arrives there reaches
// the base product through an open in another tunnel pipe of the same
// session id, which the library makes: the service only carries both.
#pragma once

#include "FramedPipeServer.h"
#include "common/compat.h"
#include "TunnelWire.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CTunnelService : public IFrameHandler {
public:
    // pipeName: the session's GUID text (the pipe is "\\.\pipe\" + it).
    explicit CTunnelService(const std::wstring& pipeName);
    ~CTunnelService() override;

    bool Start();
    void Stop();
    CFramedPipeServer& Server() { return m_server; }

    // Control.
    // Opens answer this status without connecting (-1: connect for real).
    void ForceOpenResult(LONG status) { m_forcedOpen = status; }
    // Requests of these types (bit 1 << type) get no answer at all.
    void SetSilent(DWORD typeBits) { m_silentTypes = typeBits; }
    // Stops reading the pipe (the client's writes pile up) until released.
    void SetStalled(bool stalled);
    // The far side closes one connection: PROXYAPI_CLOSED, and its socket goes.
    bool CloseConnection(DWORD connId);
    // A PROXYAPI_ACCEPTED as given, to every client.
    void SendAccepted(DWORD port, DWORD connId, DWORD status);
    void SendCloudConfig(DWORD connId);
    // PROXYAPI_S3_DATA for a block of a file of the bridge's data folder.
    void SendCloudData(DWORD connId, DWORD length, const std::string& file, unsigned long long offset);
    // "port=tcpPort" of every tunnel listener, and of the transit ones only.
    std::vector<std::pair<DWORD, unsigned short>> ListenPorts();
    std::vector<std::pair<DWORD, unsigned short>> TransitPorts();
    // "connId:port" of every connection.
    std::vector<std::pair<DWORD, DWORD>> Connections();
    // Every PROXYAPI_BANDWIDTH received: (portId, limit).
    std::vector<std::pair<DWORD, DWORD>> BandwidthRecords();

    void OnFrame(const ServerConnectionPtr& client, const BYTE* message, DWORD size) override;
    // Sends what the frames read so far brought for each connection.
    void OnReadIdle(const ServerConnectionPtr& client) override;
    void OnClientGone(const ServerConnectionPtr& client) override;

private:
    struct Listener;
    struct Connection;
    using ListenerPtr = std::shared_ptr<Listener>;
    using ConnectionPtr = std::shared_ptr<Connection>;

    void OnListen(const ServerConnectionPtr& client, const svcwire::Message& m);
    void OnOpen(const ServerConnectionPtr& client, const svcwire::Message& m);
    void OnData(const svcwire::Message& m, const BYTE* payload, DWORD size);
    void OnLibraryClosed(DWORD connId);
    void OnUnlisten(const ServerConnectionPtr& client, DWORD port);
    ConnectionPtr AddConnection(const ServerConnectionPtr& client, SOCKET s, DWORD port);
    void AcceptLoop(ListenerPtr l);
    void PumpLoop(ConnectionPtr c);
    ConnectionPtr Find(DWORD connId);
    void Remove(DWORD connId);
    static void EndSocket(const ConnectionPtr& c);
    // c->sendLock held.
    static void SendPending(Connection* c);
    static void Reply(const ServerConnectionPtr& client, const svcwire::Message& m);

    CFramedPipeServer m_server;
    std::mutex m_lock;
    std::vector<ListenerPtr> m_listeners;
    std::map<DWORD, ConnectionPtr> m_connections;
    std::vector<std::pair<DWORD, DWORD>> m_bandwidth;
    std::vector<std::thread> m_threads;
    DWORD m_nextConnId = 1;
    std::atomic<LONG> m_forcedOpen{-1};
    std::atomic<DWORD> m_silentTypes{0};
    std::mutex m_stallLock;
    std::condition_variable m_stallChanged;
    bool m_stalled = false;
    std::atomic<bool> m_stopping{false};
};
