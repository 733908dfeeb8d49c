// An event made only when something first waits on it. Most connections
// never block a read, a write or an accept, and every event costs a kernel
// object, its creation and its close (each a wineserver round trip under
// Wine). A set that comes before the first wait is kept as the event's
// initial state, so no wake-up is lost either way round.
#pragma once

#include "common/Locks.h"
#include "common/OwnedHandle.h"

#include <atomic>

class LazyEvent {
public:
    LazyEvent(bool manualReset, bool initiallySet)
        : m_manualReset(manualReset), m_initiallySet(initiallySet), m_set(initiallySet) {}
    LazyEvent(const LazyEvent&) = delete;
    LazyEvent& operator=(const LazyEvent&) = delete;

    // The event to wait on, made by the first call. Null with the last error
    // set when it cannot be made, or (ERROR_INVALID_HANDLE) once released.
    HANDLE Get();
    // Signals the event, or keeps the signal for the event still to be made.
    void Set();
    // Closes the event for good; later sets do nothing and Get answers null.
    void Release();
    // Back to the state it was made in, without an event (a socket set up anew).
    void Renew();
    // Whether the event was made (for tests and counts).
    bool Made() const { return m_published.load(std::memory_order_acquire) != nullptr; }

private:
    CriticalSection m_lock;
    OwnedHandle m_event;
    // The made event, read without the lock: it never changes until Release.
    std::atomic<HANDLE> m_published{nullptr};
    const bool m_manualReset;
    const bool m_initiallySet;
    bool m_set;
    bool m_released = false;
};
