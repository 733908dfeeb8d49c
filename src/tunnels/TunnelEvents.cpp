#include "tunnels/TunnelEvents.h"

#include "datadump/DataLog.h"
#include "tunnels/TunnelHandles.h"

#include <vector>

namespace {

const DWORD kForget = 0;

}  // namespace

CTunnelEvents::CTunnelEvents()
    : m_hQueued(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_hStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CTunnelEvents::~CTunnelEvents() {
    Stop();
    ReleaseUndelivered();
}

DWORD CTunnelEvents::Start() {
    if (!m_hQueued || !m_hStop) return ERROR_NOT_ENOUGH_MEMORY;
    return StartThread(&CTunnelEvents::ThreadProc, this, kThreadRunning, &m_thread);
}

void CTunnelEvents::Stop() {
    if (InterlockedExchange(&m_bStopped, 1) != 0) return;
    if (m_hStop) SetEvent(m_hStop.get());
    m_thread.Join();
}

void CTunnelEvents::ReleaseUndelivered() {
    std::deque<Item> left;
    {
        CsGuard guard(m_csQueue);
        left.swap(m_queue);
    }
    for (const Item& item : left)
        if (item.event == kForget) ReleaseTunnelHandle(item.handle);
}

void CTunnelEvents::Queue(KSHANDLE handle, DWORD event) {
    CsGuard guard(m_csQueue);
    try {
        m_queue.push_back(Item{handle, event});
    } catch (...) {
        return;
    }
    if (m_queue.size() == 1) SetEvent(m_hQueued.get());
}

void CTunnelEvents::Forget(KSHANDLE handle) {
    // After Stop nothing dispatches any more: give the value back now.
    if (InterlockedCompareExchange(&m_bStopped, 0, 0) != 0 && !m_thread) {
        ReleaseTunnelHandle(handle);
        return;
    }
    Queue(handle, kForget);
}

unsigned __stdcall CTunnelEvents::ThreadProc(void* self) {
    static_cast<CTunnelEvents*>(self)->Loop();
    return 0;
}

bool CTunnelEvents::TakeItem(Item* item) {
    CsGuard guard(m_csQueue);
    if (m_queue.empty()) {
        ResetEvent(m_hQueued.get());
        return false;
    }
    *item = m_queue.front();
    m_queue.pop_front();
    if (m_queue.empty()) ResetEvent(m_hQueued.get());
    return true;
}

void CTunnelEvents::Loop() {
    HANDLE waits[2] = {m_hStop.get(), m_hQueued.get()};
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0 && r != WAIT_OBJECT_0 + 1) return;
        // A stop delivers what was queued before it, so closes that a
        // tunnel manager's removal queued still reach their callbacks.
        while (DispatchNext()) {
        }
        if (r == WAIT_OBJECT_0) return;
    }
}

bool CTunnelEvents::DispatchNext() {
    struct Call {
        KsConnectionCallback callback;
        DWORD context;
    };
    std::vector<Call> calls;
    Item item;
    {
        // The item is taken and judged under the callback lock, so a
        // registration that hands held-back items back in sees either the
        // item held back too or not yet taken: a handle's events keep their order.
        CsGuard guard(m_csCallbacks);
        if (!TakeItem(&item)) return false;
        if (item.event == kForget) {
            m_callbacks.erase(item.handle);
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (it->handle == item.handle)
                    it = m_pending.erase(it);
                else
                    ++it;
            }
        } else {
            auto entry = m_callbacks.find(item.handle);
            if (entry == m_callbacks.end()) {
                try {
                    m_pending.push_back(item);
                } catch (...) {
                }
            } else {
                try {
                    for (const auto& reg : entry->second)
                        if (reg.second.mask & item.event)
                            calls.push_back(Call{reinterpret_cast<KsConnectionCallback>(reg.first), reg.second.context});
                } catch (...) {
                    calls.clear();
                }
                // A closed handle keeps no callbacks.
                if (item.event == CONN_EVENT_CLOSED) m_callbacks.erase(entry);
            }
        }
    }
    if (item.event == kForget) {
        ReleaseTunnelHandle(item.handle);
        return true;
    }
    if (item.event == CONN_EVENT_CONNECTED) g_DataLog.OnNewConnection(item.handle);
    if (item.event == CONN_EVENT_CLOSED) g_DataLog.OnConnectionClosed(item.handle);
    // No lock held: a callback may call any export.
    for (const Call& c : calls) c.callback(item.handle, item.event, c.context);
    return true;
}

DWORD CTunnelEvents::Register(KSHANDLE handle, bool known, DWORD mask, KsConnectionCallback callback,
                              DWORD context) {
    if (!known) return ERROR_FILE_NOT_FOUND;
    const uintptr_t key = reinterpret_cast<uintptr_t>(callback);
    CsGuard guard(m_csCallbacks);
    auto entry = m_callbacks.find(handle);
    try {
        if (entry == m_callbacks.end()) {
            if (mask == 0) return ERROR_FILE_NOT_FOUND;
            m_callbacks[handle][key] = Registration{context, mask};
        } else {
            auto reg = entry->second.find(key);
            if (reg == entry->second.end()) {
                if (mask == 0) return ERROR_FILE_NOT_FOUND;
                entry->second[key] = Registration{context, mask};
            } else if (mask != 0) {
                reg->second = Registration{context, mask};
            } else {
                entry->second.erase(reg);
                if (entry->second.empty()) m_callbacks.erase(entry);
            }
        }
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Held-back events of this handle that the mask takes go out now, oldest
    // first and ahead of what was queued after them.
    std::deque<Item> released;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->handle == handle && (it->event & mask)) {
            released.push_back(*it);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    if (!released.empty()) {
        CsGuard queue(m_csQueue);
        m_queue.insert(m_queue.begin(), released.begin(), released.end());
        SetEvent(m_hQueued.get());
    }
    return ERROR_SUCCESS;
}

size_t CTunnelEvents::HeldBackCount() {
    CsGuard guard(m_csCallbacks);
    return m_pending.size();
}
