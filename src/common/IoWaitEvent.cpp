#include "common/IoWaitEvent.h"

#include "common/Locks.h"

#include <new>
#include <set>

namespace ioevents {

namespace {

struct ThreadEvent {
    OwnedHandle event;
};

SRWLOCK g_lock = SRWLOCK_INIT;
// Every thread's record, so the clean-up reaches the events of threads that live on.
std::set<ThreadEvent*>* g_all = nullptr;
DWORD g_slot = TLS_OUT_OF_INDEXES;

DWORD Slot() {
    if (g_slot != TLS_OUT_OF_INDEXES) return g_slot;
    SrwExclusiveGuard guard(&g_lock);
    if (g_slot == TLS_OUT_OF_INDEXES) g_slot = TlsAlloc();
    return g_slot;
}

}  // namespace

HANDLE ForThisThread() {
    DWORD slot = Slot();
    if (slot == TLS_OUT_OF_INDEXES) return nullptr;
    ThreadEvent* mine = static_cast<ThreadEvent*>(TlsGetValue(slot));
    if (mine && mine->event) return mine->event.get();
    OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return nullptr;
    SrwExclusiveGuard guard(&g_lock);
    if (!mine) {
        if (!g_all) g_all = new (std::nothrow) std::set<ThreadEvent*>;
        mine = new (std::nothrow) ThreadEvent;
        if (!g_all || !mine) {
            delete mine;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        try {
            g_all->insert(mine);
        } catch (...) {
            delete mine;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        TlsSetValue(slot, mine);
    }
    mine->event = std::move(event);
    return mine->event.get();
}

void ThreadEnded() {
    if (g_slot == TLS_OUT_OF_INDEXES) return;
    ThreadEvent* mine = static_cast<ThreadEvent*>(TlsGetValue(g_slot));
    if (!mine) return;
    TlsSetValue(g_slot, nullptr);
    {
        SrwExclusiveGuard guard(&g_lock);
        if (g_all) g_all->erase(mine);
    }
    delete mine;
}

void ReleaseAll() {
    SrwExclusiveGuard guard(&g_lock);
    if (!g_all) return;
    for (ThreadEvent* e : *g_all) e->event.reset();
}

}  // namespace ioevents
