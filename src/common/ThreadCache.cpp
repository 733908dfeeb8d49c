#include "common/ThreadCache.h"

#include "common/Locks.h"
#include "common/OwnedHandle.h"


#include <atomic>
#include <new>

struct ThreadJob {
    ThreadProc proc;
    void* arg;
    struct Worker* worker;
    DWORD threadId;
    bool handedOver;  // the worker may take it (false until a suspended job is resumed)
    bool returned;
    int refs;         // the owner and the worker
    CONDITION_VARIABLE done;
};

struct Worker {
    OwnedHandle thread;
    DWORD id = 0;
    unsigned stack = 0;
    HMODULE module = nullptr;  // held while the thread runs this code
    CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
    ThreadJob* job = nullptr;  // handed over, not yet taken
    bool exit = false;
    bool parked = false;
    bool reused = false;
    Worker* nextParked = nullptr;
};

namespace threadcache {
namespace {

const unsigned kMaxResets = 4;

// Everything below is guarded by s_lock. Never destroyed: the module may go
// while a thread still parks, and nothing at unload may wait for a thread.
SRWLOCK s_lock = SRWLOCK_INIT;
CONDITION_VARIABLE s_changed = CONDITION_VARIABLE_INIT;  // a thread is gone
// Parked threads by stack size, the most recently parked first so the
// others run out their idle time.
struct ParkedList {
    unsigned stack;
    Worker* top;
    unsigned count;
};
ParkedList s_parked[4] = {};
unsigned s_live = 0;           // threads that have not yet left their loop
bool s_closing = false;        // EndAll runs: no thread parks
Worker* s_lastExited = nullptr;  // its thread may still be on its way out
DWORD s_idleMs = kIdleMs;
// A cache thread that runs EndAll (a clean-up from a callback) waits for the others only.
thread_local bool t_onCacheThread = false;

std::atomic<void (*)()> s_resets[kMaxResets] = {};

ParkedList* ListFor(unsigned stack) {
    for (ParkedList& l : s_parked) {
        if (l.stack == stack) return &l;
    }
    for (ParkedList& l : s_parked) {
        if (l.stack == 0) {
            l.stack = stack;
            return &l;
        }
    }
    return nullptr;
}

// s_lock held.
Worker* TakeParked(unsigned stack) {
    ParkedList* list = ListFor(stack);
    if (list == nullptr || list->top == nullptr) return nullptr;
    Worker* w = list->top;
    list->top = w->nextParked;
    --list->count;
    w->nextParked = nullptr;
    w->parked = false;
    return w;
}

// s_lock held; false when the thread should end instead.
bool Park(Worker* w) {
    ParkedList* list = ListFor(w->stack);
    if (s_closing || list == nullptr || list->count >= kMaxParked) return false;
    w->nextParked = list->top;
    list->top = w;
    ++list->count;
    w->parked = true;
    return true;
}

// s_lock held: takes a parked thread off its list.
void Unpark(Worker* w) {
    ParkedList* list = ListFor(w->stack);
    for (Worker** p = &list->top; *p != nullptr; p = &(*p)->nextParked) {
        if (*p == w) {
            *p = w->nextParked;
            --list->count;
            break;
        }
    }
    w->nextParked = nullptr;
    w->parked = false;
}

// s_lock held; true when the job's memory is the caller's to free.
bool DropRef(ThreadJob* job) { return --job->refs == 0; }

void RunJob(Worker* w, ThreadJob* job) {
    if (w->reused) {
        for (unsigned i = 0; i < kMaxResets; ++i) {
            void (*reset)() = s_resets[i];
            if (reset != nullptr) reset();
        }
    }
    w->reused = true;
    SetLastError(ERROR_SUCCESS);
    job->proc(job->arg);
}

// The thread's end: it waits for the thread that ended before it, so at most
// one is ever on its way out unwaited for, and EndAll has one to wait for.
[[noreturn]] void Leave(Worker* w) {
    Worker* previous;
    HMODULE module = w->module;
    {
        SrwExclusiveGuard lock(&s_lock);
        previous = s_lastExited;
        s_lastExited = w;
        --s_live;
    }
    WakeAllConditionVariable(&s_changed);
    if (previous != nullptr) {
        WaitForSingleObject(previous->thread.get(), INFINITE);
        delete previous;
    }
    FreeLibraryAndExitThread(module, 0);
}

unsigned __stdcall WorkerMain(void* arg) {
    Worker* w = static_cast<Worker*>(arg);
    t_onCacheThread = true;
    AcquireSRWLockExclusive(&s_lock);
    for (;;) {
        while (w->job == nullptr && !w->exit) {
            if (SleepConditionVariableSRW(&w->wake, &s_lock, w->parked ? s_idleMs : INFINITE, 0)) continue;
            // Idle long enough: a job handed over meanwhile is still taken.
            if (w->job == nullptr && w->parked) {
                Unpark(w);
                w->exit = true;
            }
        }
        ThreadJob* job = w->job;
        if (job == nullptr) break;
        w->job = nullptr;
        ReleaseSRWLockExclusive(&s_lock);

        RunJob(w, job);

        AcquireSRWLockExclusive(&s_lock);
        job->returned = true;
        WakeAllConditionVariable(&job->done);
        if (DropRef(job)) delete job;
        if (!Park(w)) break;
    }
    ReleaseSRWLockExclusive(&s_lock);
    Leave(w);
}

DWORD StartWorker(Worker* w, threadstart::Launch** launch) {
    // The thread holds the module that holds its code, so an unload that
    // finds threads still parked leaves the code to them; the last one out
    // lets go of it.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&WorkerMain),
                            &w->module)) {
        return GetLastError();
    }
    // Suspended until the holder knows the handle, which the thread's end is
    // waited for by.
    HANDLE thread = nullptr;
    DWORD id = 0;
    const DWORD code = threadstart::Create(WorkerMain, w, w->stack, &thread, &id, launch);
    if (code != ERROR_SUCCESS) {
        FreeLibrary(w->module);
        return code;
    }
    w->thread.reset(thread);
    w->id = id;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD Start(ThreadProc proc, void* arg, unsigned stackReservation, bool suspended, ThreadJob** out) {
    *out = nullptr;
    if (proc == nullptr) return ERROR_INVALID_PARAMETER;
    ThreadJob* job = new (std::nothrow) ThreadJob{proc, arg, nullptr, 0, !suspended, false, 2, CONDITION_VARIABLE_INIT};
    if (job == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    Worker* w;
    {
        SrwExclusiveGuard lock(&s_lock);
        w = TakeParked(stackReservation);
        if (w != nullptr) {
            job->worker = w;
            job->threadId = w->id;
            if (!suspended) w->job = job;
        } else {
            ++s_live;
        }
    }
    if (job->worker != nullptr) {
        if (!suspended) WakeConditionVariable(&w->wake);
        *out = job;
        return ERROR_SUCCESS;
    }

    w = new (std::nothrow) Worker;
    DWORD code = w == nullptr ? static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY) : ERROR_SUCCESS;
    threadstart::Launch* launch = nullptr;
    if (w != nullptr) {
        w->stack = stackReservation;
        code = StartWorker(w, &launch);
    }
    if (code == ERROR_SUCCESS) {
        job->worker = w;
        job->threadId = w->id;
        if (!suspended) w->job = job;
        code = threadstart::Resume(w->thread.get(), launch);
        if (code != ERROR_SUCCESS) {
            // Ended before WorkerMain: nothing of it ran, nor will its end.
            FreeLibrary(w->module);
        }
    }
    if (code != ERROR_SUCCESS) {
        delete w;
        delete job;
        {
            SrwExclusiveGuard lock(&s_lock);
            --s_live;
        }
        WakeAllConditionVariable(&s_changed);
        return code;
    }
    *out = job;
    return ERROR_SUCCESS;
}

void Resume(ThreadJob* job) {
    Worker* w = nullptr;
    {
        SrwExclusiveGuard lock(&s_lock);
        if (job->handedOver) return;
        job->handedOver = true;
        w = job->worker;
        w->job = job;
    }
    WakeConditionVariable(&w->wake);
}

void Wait(ThreadJob* job) {
    SrwExclusiveGuard lock(&s_lock);
    while (!job->returned) SleepConditionVariableSRW(&job->done, &s_lock, INFINITE, 0);
}

bool HasReturned(ThreadJob* job) {
    SrwExclusiveGuard lock(&s_lock);
    return job->returned;
}

bool RunsOnCurrentThread(const ThreadJob* job) {
    // Only the thread running the job could see these change under it.
    return job->threadId == GetCurrentThreadId() && job->handedOver && !job->returned;
}

void Release(ThreadJob* job) {
    bool last;
    {
        SrwExclusiveGuard lock(&s_lock);
        last = DropRef(job);
    }
    if (last) delete job;
}

bool AddJobReset(void (*reset)()) {
    for (unsigned i = 0; i < kMaxResets; ++i) {
        void (*seen)() = nullptr;
        if (s_resets[i].compare_exchange_strong(seen, reset) || seen == reset) return true;
    }
    return false;
}

void EndAll() {
    Worker* last;
    {
        SrwExclusiveGuard lock(&s_lock);
        s_closing = true;
        for (ParkedList& list : s_parked) {
            while (list.top != nullptr) {
                Worker* w = TakeParked(list.stack);
                w->exit = true;
                WakeConditionVariable(&w->wake);
            }
        }
        const unsigned self = t_onCacheThread ? 1 : 0;
        while (s_live > self) SleepConditionVariableSRW(&s_changed, &s_lock, INFINITE, 0);
        last = s_lastExited;
        s_lastExited = nullptr;
        s_closing = false;
    }
    if (last != nullptr) {
        WaitForSingleObject(last->thread.get(), INFINITE);
        delete last;
    }
}

unsigned ParkedCount() {
    SrwExclusiveGuard lock(&s_lock);
    unsigned n = 0;
    for (const ParkedList& list : s_parked) n += list.count;
    return n;
}

void SetIdleTime(DWORD ms) {
    SrwExclusiveGuard lock(&s_lock);
    s_idleMs = ms;
}

}  // namespace threadcache
