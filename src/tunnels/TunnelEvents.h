// Connection events of one tunnel manager: produced on any thread, delivered
// on the manager's one event thread in the order they were queued. An event
// that no callback of its handle takes, whether the handle has callbacks or
// not, is held back until a registration with a matching mask takes it; so
// what is kept never depends on when a registration meets the event thread.
// A handle holds back a bounded number (the oldest go first), and a close
// delivered to its callbacks drops what it still holds back.
//
// Locks: the callback lock, then the queue lock (taken last, held briefly).
// Callbacks run with no lock held, on a copy of the handle's registrations,
// so a callback may call any export, register callbacks or close handles.
#pragma once

#include "common/Locks.h"
#include "common/Thread.h"
#include "common/compat.h"
#include "mvksapi.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

class CTunnelEvents {
public:
    // heldBackPerHandle: events one handle holds back at most (at least 1).
    explicit CTunnelEvents(size_t heldBackPerHandle);
    // Ends the thread (after delivering what is queued) if Stop has not.
    ~CTunnelEvents();
    CTunnelEvents(const CTunnelEvents&) = delete;
    CTunnelEvents& operator=(const CTunnelEvents&) = delete;

    // Starts the event thread; 0 or a Win32 code.
    DWORD Start();
    // Delivers every queued event, then ends the thread. Events queued later
    // are not delivered; handles forgotten later are still released.
    void Stop();
    // Releases the handles of forgets still queued once the thread has ended.
    void ReleaseUndelivered();

    // Never blocks on anything but the queue lock.
    void Queue(KSHANDLE handle, DWORD event);
    // The handle is gone: once the events queued before reach their
    // callbacks, its registrations and held-back events are dropped and
    // the handle value is given back.
    void Forget(KSHANDLE handle);

    // known: the handle is one of the manager's (tested by the caller under
    // its table lock just before). 0, or 2 (unknown handle; mask 0 for a
    // callback that is not registered).
    DWORD Register(KSHANDLE handle, bool known, DWORD mask, KsConnectionCallback callback, DWORD context);

    // Held-back items (tests and diagnostics).
    size_t HeldBackCount();

private:
    struct Item {
        KSHANDLE handle;
        DWORD event;  // 0: forget the handle
    };
    struct Registration {
        DWORD context;
        DWORD mask;
    };
    using Registrations = std::map<uintptr_t, Registration>;  // by callback address
    struct HeldBack {
        std::deque<DWORD> events;  // oldest first
        bool dropped = false;      // the bound has let one go (logged once)
    };

    static unsigned __stdcall ThreadProc(void* self);
    void Loop();
    // Queue lock taken inside.
    bool TakeItem(Item* item);
    // Delivers the oldest item; false when there was none.
    bool DispatchNext();
    // Callback lock held. True when this was the first event of the handle
    // that the bound let go.
    bool HoldBack(const Item& item);

    CriticalSection m_csQueue;
    std::deque<Item> m_queue;
    OwnedHandle m_hQueued;  // manual-reset; set while m_queue is not empty
    OwnedHandle m_hStop;
    CriticalSection m_csCallbacks;
    std::map<KSHANDLE, Registrations> m_callbacks;
    std::map<KSHANDLE, HeldBack> m_pending;  // a handle has an entry only while it holds some back
    const size_t m_heldBackPerHandle;
    OwnedThread m_thread;
    std::atomic<bool> m_bStopped{false};
};
