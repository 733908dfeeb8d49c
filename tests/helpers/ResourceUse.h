// What this process holds right now: handles, threads, private committed
// memory and used address space. The soak tests compare these before and
// after a run; the counters work under Wine, where GetProcessHandleCount
// answers 0, and ask about this process only (ResourceUse.cpp says why).
#pragma once

// winsock2.h before windows.h, so this header may come before the socket helpers.
#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace resources {

struct Use {
    long handles = -1;   // -1 when the system does not say
    long threads = -1;
    int64_t privateBytes = 0;   // committed private pages
    int64_t addressSpace = 0;   // reserved or committed, any type
};

Use Now();
// The handles and threads this process holds (-1 when the system does not say).
long CountHandles();
long CountThreads();
std::string Describe(const Use& u);

// Bytes in blocks allocated and not freed, over every heap of the process
// (HeapWalk): unlike committed pages, it does not keep what a heap grew to,
// so a leak shows however the heap was used meanwhile. -1 when a heap
// cannot be walked.
int64_t HeapBusyBytes();

// Starts up to n threads at once (fewer if the process refuses one), then
// lets them end. Wine keeps some of the memory of ended threads for reuse,
// about 70 KiB a thread: run this before a baseline to have that in it.
// Answers how many started.
size_t WarmUpThreads(size_t n);

// Slack over a baseline that a run may keep: handles and threads are held
// by the library only while connections exist, memory may stay in heaps.
struct Bounds {
    long handles = 0;
    long threads = 0;
    int64_t privateBytes = 0;
};
// What the soak tests allow a run to keep, peakThreads being how many
// threads it had at once: threads none (the library keeps no thread for a
// closed connection); handles 16 (a thread set keeps the handle of the thread
// that ended last; runs alone kept 0 to 3, one run beside the whole suite on
// a machine at load 10 kept 9 with every thread gone) and one a processor
// (a completion-port worker, one a processor, that has accepted or closed
// sockets keeps the wait event Wine's socket layer makes for each thread:
// 4 after 5 closed pairs, 13 after 40 and after 200); private bytes 8 MiB
// (heap segments grown meanwhile stay committed) and 64 KiB a thread (Wine
// keeps part of the memory of ended threads for later ones; measured up to
// about 60 KiB a thread).
Bounds AfterRun(size_t peakThreads);
// True when now is within bounds of base.
bool Within(const Use& now, const Use& base, const Bounds& bounds);
// How long a run's leftovers may take to go. Here they take well under a
// second; the bound is for a machine busy with other suites.
const unsigned kSettleMs = 30000;

// Polls Now() every 50 ms until it is within bounds of base or timeoutMs
// passes; *last gets the final sample.
bool SettlesTo(const Use& base, const Bounds& bounds, unsigned timeoutMs, Use* last);

}  // namespace resources
