// A client that keeps one channel to a local service's pipe alive: a monitor
// thread reconnects once a second; the CTransferBuffer base is the queue on
// which subclasses deliver the service's notifications.
#pragma once

#include "common/Locks.h"
#include "common/Thread.h"
#include "pipe/Channel.h"
#include "pipe/PipeConnection.h"
#include "pipe/TransferBuffer.h"

#include <atomic>
#include <set>

class CSinglePipeClient;

// The channel of a single-pipe client: data-available and broken signals go to the client.
class CSinglePipeChannel : public CChannel {
public:
    // Throws CValtException*; the caller still owns (and closes) connection then.
    CSinglePipeChannel(CConnection* connection, CSinglePipeClient* client);
    ~CSinglePipeChannel() override;

    void OnData(DWORD size) override;
    void OnDeliveryPaused() override;
    BOOL OnBroken() override;

private:
    CSinglePipeClient* m_pClient;
};


class CSinglePipeClient : public CPipeClient, public CTransferBuffer {
public:
    // name is the pipe name without "\\.\pipe\"; a null name or one longer than
    // 255 characters throws CValtException* (87, module "PipeClient"): it is
    // never cut short. securityAttributes is copied (its descriptor stays the caller's).
    CSinglePipeClient(const wchar_t* name, BOOL appendSessionId, const SECURITY_ATTRIBUTES* securityAttributes);
    ~CSinglePipeClient() override;

    // The current channel's connection closed: retire the channel.
    void Close(CConnection* connection) override;
    virtual BOOL Read(void* buffer, DWORD* size);
    virtual BOOL ReadAlloc(void** out, DWORD* size);
    virtual BOOL ReadTo(void** buffer, DWORD* size);
    BOOL TakeHeld(CHeldMessage* out);
    // 0 when queued, 2250 without a channel, else the channel's code (1236 when broken).
    virtual DWORD Send(const void* msg, DWORD size);
    virtual DWORD SendData(const void* msg, DWORD size);
    // One message of head's bytes then body's, copied once into the
    // channel's outgoing frames; codes as Send.
    DWORD SendGathered(const void* head, DWORD headSize, const void* body, DWORD bodySize);
    // Waits (without the channel lock) until the current channel's outgoing
    // queue has room: 0; 1460 after timeoutMs; 2250 without a channel; 1236
    // when the channel broke meanwhile; 1223 when alsoWake was set first.
    DWORD WaitForSendRoom(DWORD timeoutMs, HANDLE alsoWake = nullptr);
    // The same until everything sent so far has been written to the pipe.
    DWORD WaitForSendDrained(DWORD timeoutMs);
    // Bytes the current channel has not written to the pipe yet (0 without one).
    DWORD OutgoingBytes();
    virtual void Abort();
    virtual void OnDataAvailable(DWORD size) = 0;
    // The channel's dispatcher pauses between runs of OnDataAvailable.
    virtual void OnDataPaused() {}
    virtual BOOL OnConnected();
    virtual void OnConnectionLost();
    virtual void Stop();
    virtual void OnConnectFailed(int failures);
    virtual DWORD Connect();
    virtual DWORD GetConnectResult();

    const wchar_t* PipeName() const { return m_szPipeName; }

protected:
    // Monitor start: the first Connect runs on the calling thread.
    DWORD StartMonitor();
    // Called under the channel lock just before a new channel becomes current.
    virtual void OnChannelOpening() {}
    bool IsStopping() const { return m_bStopping.load() != 0; }
    void MarkStopping() { m_bStopping = 1; }

private:
    static unsigned __stdcall MonitorThreadProc(void* self);
    void MonitorLoop();
    void DeleteFinishedChannels();

    OwnedHandle m_hMonitorStop;
    wchar_t m_szPipeName[256];
    BOOL m_bAppendSessionId;
    int m_nConnectFailures = 0;
    DWORD m_dwLoggedFailure = ERROR_SUCCESS;  // the refusal last logged; monitor (or first Start) only
    std::atomic<DWORD> m_dwConnectResult{ERROR_NOT_CONNECTED};
    SECURITY_ATTRIBUTES m_securityAttributes;
    SECURITY_ATTRIBUTES* m_pSecurityAttributes = nullptr;
    // Private lock: a critical section, not a kernel mutex.
    CriticalSection m_csChannel;
    CSinglePipeChannel* m_pChannel = nullptr;
    std::set<CSinglePipeChannel*> m_retiredChannels;
    OwnedThread m_hMonitorThread;
    std::atomic<LONG> m_bStopping{0};
};
