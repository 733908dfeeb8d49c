// The completion port's workers and their monitor.
#include "common/CompletionPort.h"

#include "common/Locks.h"
#include "common/Thread.h"

#include <atomic>
#include <list>
#include <memory>
#include <new>
#include <vector>

namespace completionport {

namespace {

// A worker held this long by one item counts as blocked.
const DWORD kBlockedMs = 30;
const DWORD kMonitorPeriodMs = 10;
// An extra worker idle this long ends.
const DWORD kExtraIdleMs = 5000;
// Room for callbacks that block: beyond it nothing more is added.
const unsigned kMaxWorkers = 512;

struct Worker {
    OwnedThread thread;
    // GetTickCount when its current item began, 0 while it waits; read by
    // the monitor only as a hint, so relaxed.
    std::atomic<DWORD> busySince{0};
    // Set last by the worker; the monitor joins it after seeing it.
    std::atomic<bool> ended{false};
    bool extra = false;
};

struct Port {
    OwnedHandle port;
    OwnedHandle stopMonitor;
    OwnedThread monitor;
    SRWLOCK lock = SRWLOCK_INIT;
    std::list<Worker> workers;  // stable addresses; under lock
    unsigned baseCount = 0;
    // Workers started and not yet ending.
    std::atomic<LONG> live{0};
    // Items held by PostAfter with the tick they are due at; under timersLock.
    SRWLOCK timersLock = SRWLOCK_INIT;
    std::vector<std::pair<DWORD, PortItem*>> timers;
};

Port* g_port = nullptr;
std::atomic<void (*)()> g_tick{nullptr};
DWORD g_tlsWorker = TLS_OUT_OF_INDEXES;

unsigned __stdcall WorkerProc(void* arg) {
    Worker* self = static_cast<Worker*>(arg);
    HANDLE port = g_port->port.get();
    if (g_tlsWorker != TLS_OUT_OF_INDEXES) TlsSetValue(g_tlsWorker, self);
    const DWORD wait = self->extra ? kExtraIdleMs : INFINITE;
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, wait);
        if (ov == nullptr) {
            // A quit packet, the port gone, or an extra worker with nothing to do.
            if (ok || GetLastError() != WAIT_TIMEOUT) break;
            if (--g_port->live >= static_cast<LONG>(g_port->baseCount)) break;
            ++g_port->live;
            continue;
        }
        DWORD error = ok ? 0 : GetLastError();
        const DWORD now = GetTickCount();
        self->busySince.store(now == 0 ? 1 : now, std::memory_order_relaxed);
        PortItem* item = CONTAINING_RECORD(ov, PortItem, ov);
        item->OnComplete(error, bytes);
        self->busySince.store(0, std::memory_order_relaxed);
    }
    if (g_tlsWorker != TLS_OUT_OF_INDEXES) TlsSetValue(g_tlsWorker, nullptr);
    self->ended.store(true);
    return 0;
}

// The port's lock held exclusively.
DWORD AddWorker(bool extra) {
    g_port->workers.emplace_back();
    Worker& w = g_port->workers.back();
    w.extra = extra;
    ++g_port->live;
    DWORD err = StartThread(WorkerProc, &w, kThreadRunning, &w.thread);
    if (err != ERROR_SUCCESS) {
        --g_port->live;
        g_port->workers.pop_back();
    }
    return err;
}

void PostDueTimers() {
    SrwExclusiveGuard guard(&g_port->timersLock);
    const DWORD now = GetTickCount();
    auto& timers = g_port->timers;
    for (size_t i = 0; i < timers.size();) {
        if (static_cast<LONG>(now - timers[i].first) < 0) {
            ++i;
            continue;
        }
        PortItem* item = timers[i].second;
        timers[i] = timers.back();
        timers.pop_back();
        // A post that fails now is tried at the next period.
        if (!PostQueuedCompletionStatus(g_port->port.get(), 0, 0, &item->ov)) timers.emplace_back(now, item);
    }
}

unsigned __stdcall MonitorProc(void*) {
    while (WaitForSingleObject(g_port->stopMonitor.get(), kMonitorPeriodMs) == WAIT_TIMEOUT) {
        if (void (*tick)() = g_tick.load()) tick();
        PostDueTimers();
        SrwExclusiveGuard guard(&g_port->lock);
        const DWORD now = GetTickCount();
        bool allBlocked = true;
        unsigned running = 0;
        for (auto it = g_port->workers.begin(); it != g_port->workers.end();) {
            if (it->ended.load()) {
                it->thread.Join();
                it = g_port->workers.erase(it);
                continue;
            }
            ++running;
            const DWORD since = it->busySince.load(std::memory_order_relaxed);
            if (since == 0 || now - since < kBlockedMs) allBlocked = false;
            ++it;
        }
        if (allBlocked && running > 0 && running < kMaxWorkers) AddWorker(true);
    }
    return 0;
}

}  // namespace

DWORD Start() {
    if (g_port) return ERROR_SUCCESS;
    if (g_tlsWorker == TLS_OUT_OF_INDEXES) g_tlsWorker = TlsAlloc();
    std::unique_ptr<Port> port(new (std::nothrow) Port);
    if (!port) return ERROR_NOT_ENOUGH_MEMORY;
    port->port.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
    if (!port->port) return GetLastError();
    port->stopMonitor.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!port->stopMonitor) return GetLastError();
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    port->baseCount = info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
    g_port = port.release();
    DWORD err = ERROR_SUCCESS;
    {
        SrwExclusiveGuard guard(&g_port->lock);
        for (unsigned i = 0; i < g_port->baseCount && err == ERROR_SUCCESS; ++i) err = AddWorker(false);
    }
    if (err == ERROR_SUCCESS) err = StartThread(MonitorProc, nullptr, kThreadSmallStack, &g_port->monitor);
    if (err != ERROR_SUCCESS) Stop();
    return err;
}

void Stop() {
    if (!g_port) return;
    SetEvent(g_port->stopMonitor.get());
    g_port->monitor.Join();
    // The monitor is gone: nothing adds workers. Each takes one quit packet.
    for (;;) {
        unsigned count = 0;
        {
            SrwExclusiveGuard guard(&g_port->lock);
            count = static_cast<unsigned>(g_port->workers.size());
        }
        if (count == 0) break;
        for (unsigned i = 0; i < count; ++i) PostQueuedCompletionStatus(g_port->port.get(), 0, 0, nullptr);
        SrwExclusiveGuard guard(&g_port->lock);
        for (Worker& w : g_port->workers) w.thread.Join();
        g_port->workers.clear();
    }
    delete g_port;
    g_port = nullptr;
}

bool Running() { return g_port != nullptr; }

DWORD Associate(HANDLE handle) {
    if (!g_port) return ERROR_INVALID_HANDLE;
    return CreateIoCompletionPort(handle, g_port->port.get(), 0, 0) ? ERROR_SUCCESS : GetLastError();
}

DWORD Post(PortItem* item) {
    if (!g_port) return ERROR_INVALID_HANDLE;
    return PostQueuedCompletionStatus(g_port->port.get(), 0, 0, &item->ov) ? ERROR_SUCCESS : GetLastError();
}

void SetTick(void (*tick)()) { g_tick.store(tick); }

DWORD PostAfter(PortItem* item, DWORD ms) {
    if (!g_port) return ERROR_INVALID_HANDLE;
    SrwExclusiveGuard guard(&g_port->timersLock);
    try {
        g_port->timers.emplace_back(GetTickCount() + ms, item);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

bool CancelPostAfter(PortItem* item) {
    if (!g_port) return false;
    SrwExclusiveGuard guard(&g_port->timersLock);
    auto& timers = g_port->timers;
    for (size_t i = 0; i < timers.size(); ++i) {
        if (timers[i].second != item) continue;
        timers[i] = timers.back();
        timers.pop_back();
        return true;
    }
    return false;
}

bool OnWorker() { return g_tlsWorker != TLS_OUT_OF_INDEXES && TlsGetValue(g_tlsWorker) != nullptr; }

unsigned WorkerCount() {
    if (!g_port) return 0;
    SrwExclusiveGuard guard(&g_port->lock);
    unsigned n = 0;
    for (const Worker& w : g_port->workers) n += w.ended.load() ? 0 : 1;
    return n;
}

}  // namespace completionport
