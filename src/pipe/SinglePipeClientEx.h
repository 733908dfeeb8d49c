// The single-pipe client with request numbering, replies, notifications and
// the once-per-process connection-failure notice.
#pragma once

#include "common/Locks.h"
#include "common/OwnedMalloc.h"
#include "pipe/SinglePipeClient.h"

#include <atomic>
#include <list>

// Consecutive failed attempts of all clients while none has ever connected;
// -1 once a client connected or the notice was given.
extern std::atomic<LONG> g_nConnectFailureCount;

// Sees a request's reply on the thread that matched it, before the waiting
// caller wakes and before any later message from the service is handled, so
// the caller's bookkeeping is in place for what follows the reply.
class IReplyObserver {
public:
    // reply holds its Length bytes; the pending lock is held.
    virtual void OnReply(const void* reply) = 0;

protected:
    ~IReplyObserver() = default;
};

class CSinglePipeClientEx : public CSinglePipeClient {
public:
    // failureNoticeLimit: attempts after which the 12-byte notice is produced.
    CSinglePipeClientEx(const wchar_t* name, BOOL appendSessionId, int failureNoticeLimit,
                        const SECURITY_ATTRIBUTES* securityAttributes);
    ~CSinglePipeClientEx() override;

    void OnDataAvailable(DWORD size) override;
    void OnDataPaused() override;
    void OnConnectionLost() override;
    void Stop() override;
    DWORD Connect() override;
    // Creates the events and starts the monitor; 0 also when the service is absent.
    virtual DWORD Start();
    // Runs on the notification thread, one message at a time; msg is valid
    // only during the call. Check Length before reading past 12 bytes.
    virtual void OnNotification(const void* msg);
    // The same on the dispatcher (DeliverNotificationsOnDispatcher) with the
    // message as it lies where the pipe's reader read it: an override may
    // keep it by moving *held. By default OnNotification.
    virtual void OnHeldNotification(const void* msg, CHeldMessage* held);

    // Notification queue worker.
    BOOL OnBuffer(const void* data, DWORD size, BOOL isLast) override;

    // Sends msg (Length bytes, copied) without awaiting a reply.
    DWORD SendMessage(const void* msg, BOOL viaSendData);
    // The same for a message whose header (headerSize bytes, its Length
    // counting the body too) and body lie apart: both copied once.
    DWORD SendMessage(const void* header, DWORD headerSize, const void* body, DWORD bodySize);
    // Numbers msg (writes its RequestId) and sends it; *event is signalled by the reply.
    DWORD SendRequest(void* msg, HANDLE* event, BOOL viaSendData, IReplyObserver* observer = nullptr);
    // 0 with *reply null on time-out, 1460 when the connection is lost meanwhile,
    // 2250 when no channel came up within min(timeoutMs, 3 s). Free *reply with FreeReply.
    DWORD Transact(void* msg, void** reply, DWORD timeoutMs, BOOL viaSendData);
    // The same; observer (if any) sees the reply first. Once it has, the
    // reply is handed over: the transaction does not end in a time-out or
    // a loss after that.
    // alsoWake (if any), once set, ends the wait with 1223 unless the reply
    // was matched already.
    DWORD Transact(void* msg, void** reply, DWORD timeoutMs, BOOL viaSendData, IReplyObserver* observer,
                   HANDLE alsoWake = nullptr);
    DWORD TakeReply(HANDLE event, void** reply);
    // One received message of received bytes; non-zero when it is malformed.
    DWORD OnMessage(const void* msg, DWORD received);
    // The same for a message taken held (a notification may keep it).
    DWORD OnMessage(const void* msg, DWORD received, CHeldMessage* held);

    static void FreeReply(void* reply);

protected:
    void OnChannelOpening() override;
    // Notifications then run on the channel's dispatcher, in arrival order
    // with the replies, instead of on the notification worker. While one
    // runs nothing more is taken from the pipe. Call from the constructor.
    void DeliverNotificationsOnDispatcher() { m_bNotifyOnDispatcher = true; }
    // A reply that matched no pending request (its transaction had ended);
    // on the thread that received it, no lock held.
    virtual void OnUnmatchedReply(const void* /*reply*/) {}

private:
    struct PendingRequest {
        DWORD requestId;
        OwnedHandle event;
        OwnedMalloc reply;  // null until the reply arrives
        IReplyObserver* observer;
    };

    void SetConnectionLost();
    // OnMessage; holdWake: a notification queued after the first of the
    // dispatcher's run leaves the notification worker asleep until
    // OnDataPaused; held (if any): the message as taken, for a notification
    // handled on the dispatcher to keep.
    DWORD HandleMessage(const void* msg, DWORD received, bool holdWake, CHeldMessage* held);
    void RemovePending(HANDLE event);

    CriticalSection m_csPending;
    std::list<PendingRequest> m_pending;
    int m_nFailureNoticeLimit;
    std::atomic<LONG> m_nNextRequestId{0};
    OwnedHandle m_hConnectionLost;
    bool m_bConnectionLostSet = false;  // under m_csLost
    CriticalSection m_csLost;
    OwnedMalloc m_pRecvBuffer;
    DWORD m_cbRecvBuffer = 0;
    bool m_bNoRoomLogged = false;  // dispatcher only
    // Dispatcher only: a run of notifications is under way; those queued
    // in it may have left the worker asleep.
    bool m_bWakeHeld = false;
    std::atomic<bool> m_bStartedEx{false};
    CriticalSection m_csStart;
    bool m_bNotifyOnDispatcher = false;
};
