/*
 * Creates a Windows event on the first wait: a published handle is used without the lock, while
 * creation, early signals and teardown go through it.
 */
#include "common/LazyEvent.h"

HANDLE LazyEvent::Get() {
    HANDLE h = m_published.load(std::memory_order_acquire);
    if (h != nullptr) return h;
    CsGuard lock(m_lock);
    if (m_released) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Checked again under the lock, since another thread may have made the event after the load
    // above; m_set carries in an earlier Set.
    if (!m_event) {
        m_event.reset(CreateEventW(nullptr, m_manualReset, m_set, nullptr));
        if (!m_event) return nullptr;
        m_published.store(m_event.get(), std::memory_order_release);
    }
    return m_event.get();
}

void LazyEvent::Set() {
    HANDLE h = m_published.load(std::memory_order_acquire);
    if (h != nullptr) {
        SetEvent(h);
        return;
    }
    CsGuard lock(m_lock);
    // Made meanwhile by a waiter that read the old state: it must be woken.
    if (m_event) {
        SetEvent(m_event.get());
    } else {
        m_set = true;
    }
}

void LazyEvent::Renew() {
    CsGuard lock(m_lock);
    m_released = false;
    m_set = m_initiallySet;
    m_published.store(nullptr, std::memory_order_release);
    m_event.reset();
}

void LazyEvent::Release() {
    CsGuard lock(m_lock);
    m_released = true;
    // Unpublished before the close, so a later lock-free load cannot pick up the closed handle.
    m_published.store(nullptr, std::memory_order_release);
    m_event.reset();
}
