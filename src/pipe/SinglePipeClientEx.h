// The single-pipe client with request numbering, replies, notifications and
// the once-per-process connection-failure notice.
#pragma once

#include "common/Locks.h"
#include "common/OwnedMalloc.h"
#include "pipe/SinglePipeClient.h"

#include <list>

// Consecutive failed attempts of all clients while none has ever connected;
// -1 once a client connected or the notice was given.
extern volatile LONG g_nConnectFailureCount;

class CSinglePipeClientEx : public CSinglePipeClient {
public:
    // failureNoticeLimit: attempts after which the 12-byte notice is produced.
    CSinglePipeClientEx(const wchar_t* name, BOOL appendSessionId, int failureNoticeLimit,
                        const SECURITY_ATTRIBUTES* securityAttributes);
    ~CSinglePipeClientEx() override;

    void OnDataAvailable(DWORD size) override;
    void OnConnectionLost() override;
    void Stop() override;
    DWORD Connect() override;
    // Creates the events and starts the monitor; 0 also when the service is absent.
    virtual DWORD Start();
    // Runs on the notification thread, one message at a time; msg is valid
    // only during the call. Check Length before reading past 12 bytes.
    virtual void OnNotification(const void* msg);

    // Notification queue worker.
    BOOL OnBuffer(const void* data, DWORD size, BOOL isLast) override;

    // Sends msg (Length bytes, copied) without awaiting a reply.
    DWORD SendMessage(const void* msg, BOOL viaSendData);
    // Numbers msg (writes its RequestId) and sends it; *event is signalled by the reply.
    DWORD SendRequest(void* msg, HANDLE* event, BOOL viaSendData);
    // 0 with *reply null on time-out, 1460 when the connection is lost meanwhile,
    // 2250 when no channel came up within min(timeoutMs, 3 s). Free *reply with FreeReply.
    DWORD Transact(void* msg, void** reply, DWORD timeoutMs, BOOL viaSendData);
    DWORD TakeReply(HANDLE event, void** reply);
    // One received message of received bytes; non-zero when it is malformed.
    DWORD OnMessage(const void* msg, DWORD received);

    static void FreeReply(void* reply);

protected:
    void OnChannelOpening() override;

private:
    struct PendingRequest {
        DWORD requestId;
        OwnedHandle event;
        OwnedMalloc reply;  // null until the reply arrives
    };

    void SetConnectionLost();
    void RemovePending(HANDLE event);

    CriticalSection m_csPending;
    std::list<PendingRequest> m_pending;
    int m_nFailureNoticeLimit;
    volatile LONG m_nNextRequestId = 0;
    OwnedHandle m_hConnectionLost;
    bool m_bConnectionLostSet = false;  // under m_csLost
    CriticalSection m_csLost;
    OwnedMalloc m_pRecvBuffer;
    DWORD m_cbRecvBuffer = 0;
    bool m_bNoRoomLogged = false;  // dispatcher only
    volatile LONG m_bStartedEx = 0;
    CriticalSection m_csStart;
};
