#include "tunnels/TunnelEvents.h"

#include "datadump/DataLog.h"
#include "logging/Logger.h"
#include "tunnels/TunnelHandles.h"

#include <algorithm>
#include <vector>

namespace {

const DWORD kForget = 0;

}  // namespace

CTunnelEvents::CTunnelEvents(size_t heldBackPerHandle)
    : m_hQueued(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_heldBackPerHandle(heldBackPerHandle ? heldBackPerHandle : 1) {}

CTunnelEvents::~CTunnelEvents() {
    Stop();
    ReleaseUndelivered();
}

DWORD CTunnelEvents::Start() {
    if (!m_hQueued || !m_hStop) return ERROR_NOT_ENOUGH_MEMORY;
    return StartThread(&CTunnelEvents::ThreadProc, this, kThreadRunning, &m_thread);
}

void CTunnelEvents::Stop() {
    if (m_bStopped.exchange(true)) return;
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
    if (m_bStopped && !m_thread) {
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
    bool firstDropped = false;
    {
        // The item is taken and judged under the callback lock, so a
        // registration that hands held-back items back in sees either the
        // item held back too or not yet taken: a handle's events keep their order.
        CsGuard guard(m_csCallbacks);
        if (!TakeItem(&item)) return false;
        if (item.event == kForget) {
            m_callbacks.erase(item.handle);
            m_pending.erase(item.handle);
        } else {
            auto entry = m_callbacks.find(item.handle);
            if (entry != m_callbacks.end()) {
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
            // No callback takes it: held back as for a handle without
            // callbacks, whether a registration without its bit came before
            // or after this dispatch.
            if (calls.empty())
                firstDropped = HoldBack(item);
            // A delivered close: what the handle still holds back goes with
            // its callbacks, so no later registration sees it after the close.
            else if (item.event == CONN_EVENT_CLOSED)
                m_pending.erase(item.handle);
        }
    }
    if (firstDropped)
        LogMessage(g_pLogger, LOG_WARNING,
                   L"CTunnelEvents: tunnel handle %u holds back %u events that no callback takes, dropping the oldest",
                   item.handle, static_cast<unsigned>(m_heldBackPerHandle));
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
    // first and ahead of what was queued after them. They leave the held-back
    // list only once queued, so a failed allocation loses none.
    auto held = m_pending.find(handle);
    if (held == m_pending.end()) return ERROR_SUCCESS;
    std::deque<DWORD>& heldEvents = held->second.events;
    try {
        std::vector<Item> released;
        for (DWORD event : heldEvents)
            if (event & mask) released.push_back(Item{handle, event});
        if (released.empty()) return ERROR_SUCCESS;
        CsGuard queue(m_csQueue);
        m_queue.insert(m_queue.begin(), released.begin(), released.end());
        SetEvent(m_hQueued.get());
    } catch (...) {
        return ERROR_SUCCESS;
    }
    auto taken = [mask](DWORD event) { return (event & mask) != 0; };
    heldEvents.erase(std::remove_if(heldEvents.begin(), heldEvents.end(), taken), heldEvents.end());
    if (heldEvents.empty()) m_pending.erase(held);
    return ERROR_SUCCESS;
}

bool CTunnelEvents::HoldBack(const Item& item) {
    auto it = m_pending.end();
    try {
        it = m_pending.emplace(item.handle, HeldBack()).first;
        HeldBack& held = it->second;
        const bool full = held.events.size() >= m_heldBackPerHandle;
        held.events.push_back(item.event);
        if (!full) return false;
        held.events.pop_front();
        const bool first = !held.dropped;
        held.dropped = true;
        return first;
    } catch (...) {
        // A handle has an entry only while it holds some back.
        if (it != m_pending.end() && it->second.events.empty()) m_pending.erase(it);
        return false;
    }
}

size_t CTunnelEvents::HeldBackCount() {
    CsGuard guard(m_csCallbacks);
    size_t n = 0;
    for (const auto& held : m_pending) n += held.second.events.size();
    return n;
}
