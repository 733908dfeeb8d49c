#include "common/ThreadStart.h"

#include "common/OwnedHandle.h"

#include <process.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace threadstart {

struct Launch {
    ThreadProc entry;
    void* arg;
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE begun = CONDITION_VARIABLE_INIT;
    bool running = false;
    // The creator's and the thread's; a thread that never began never drops its own.
    std::atomic<LONG> refs{2};
};

namespace {

// How often a start that has not begun asks whether its thread is gone.
const DWORD kStartRecheckMs = 10;

unsigned __stdcall Begin(void* arg) {
    Launch* launch = static_cast<Launch*>(arg);
    const ThreadProc entry = launch->entry;
    void* const entryArg = launch->arg;
    AcquireSRWLockExclusive(&launch->lock);
    launch->running = true;
    ReleaseSRWLockExclusive(&launch->lock);
    WakeAllConditionVariable(&launch->begun);
    if (--launch->refs == 0) delete launch;
    return entry(entryArg);
}

// The creator's wait: a condition variable costs no server round trip when
// the thread is quick, and the handle is asked only between its periods.
DWORD AwaitBegin(HANDLE thread, Launch* launch) {
    bool running;
    for (;;) {
        AcquireSRWLockExclusive(&launch->lock);
        if (!launch->running) SleepConditionVariableSRW(&launch->begun, &launch->lock, kStartRecheckMs, 0);
        running = launch->running;
        ReleaseSRWLockExclusive(&launch->lock);
        if (running) break;
        if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) continue;
        // Gone: it may still have begun just before it ended.
        AcquireSRWLockExclusive(&launch->lock);
        running = launch->running;
        ReleaseSRWLockExclusive(&launch->lock);
        break;
    }
    if (!running) {
        // Its own reference went with it.
        delete launch;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (--launch->refs == 0) delete launch;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD Create(ThreadProc entry, void* arg, unsigned stackReservation, HANDLE* thread, DWORD* id, Launch** launch) {
    // What the run time answers for no entry, before any thread is made.
    if (entry == nullptr) return ERROR_INVALID_PARAMETER;
    Launch* start = new (std::nothrow) Launch{entry, arg};
    if (start == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // Without the flag the size would be what is committed at once, and the
    // reservation the executable's default.
    const unsigned create = STACK_SIZE_PARAM_IS_A_RESERVATION | (launch ? CREATE_SUSPENDED : 0);
    unsigned tid = 0;
    SetLastError(ERROR_SUCCESS);
    uintptr_t h = _beginthreadex(nullptr, stackReservation, Begin, start, create, &tid);
    if (h == 0) {
        delete start;
        // The run time refuses some starts before it reaches CreateThread
        // and then records only errno.
        DWORD code = GetLastError();
        if (code == ERROR_SUCCESS) code = errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY;
        return code;
    }
    OwnedHandle created(reinterpret_cast<HANDLE>(h));
    if (launch) {
        *launch = start;
    } else if (DWORD code = AwaitBegin(created.get(), start)) {
        return code;
    }
    *thread = created.release();
    *id = tid;
    return ERROR_SUCCESS;
}

DWORD Resume(HANDLE thread, Launch* launch) {
    ResumeThread(thread);
    return AwaitBegin(thread, launch);
}

}  // namespace threadstart
