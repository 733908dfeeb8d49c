// The process's one completion port and its workers. Sockets are tied to it
// for the operations that nobody waits for in person (the idle watch of a
// connection), and work that must not hold a thread of its own (late
// callback deliveries) is queued on it.
//
// Workers number the processors at first. A monitor adds one when every
// worker has been held (by a host callback, usually) for a while, so a
// blocked callback holds one worker and nothing else; the extra workers end
// once they have been idle.
#pragma once

#include "common/WindowsLean.h"

// An operation or queued job: its completion runs on a worker. The item must
// stay alive until then; OnComplete may delete it.
struct PortItem {
    OVERLAPPED ov{};
    // error: 0 or the Win32 error of the operation; bytes: what it moved.
    virtual void OnComplete(DWORD error, DWORD bytes) = 0;

protected:
    ~PortItem() = default;
};

namespace completionport {

// The library's start and end. Stop runs once every user of the port has
// gone; it joins every worker.
DWORD Start();
void Stop();
bool Running();

// Operations on the handle complete through the port from now on. 0 or the Win32 error.
DWORD Associate(HANDLE handle);
// Runs item->OnComplete(0, 0) on a worker. 0 or the Win32 error (the item is then the caller's).
DWORD Post(PortItem* item);
// Posts the item (as Post) once ms have passed: a pause that holds no thread.
// The monitor's period is the granularity. 0 or the Win32 error.
DWORD PostAfter(PortItem* item, DWORD ms);
// Takes back an item PostAfter holds; false when it is already posted (or was never held).
bool CancelPostAfter(PortItem* item);
// Whether the calling thread is one of the port's workers.
bool OnWorker();
// Run by the monitor every few milliseconds while the port runs (null: nothing);
// for work that is cheaper gathered than done at once.
void SetTick(void (*tick)());

// For tests: workers now.
unsigned WorkerCount();

}  // namespace completionport
