/*
 * Sends block allocations through a replaceable function pointer, while Free uses std::free, so a
 * replacement has to return memory that std::free accepts.
 */
#include "logging/BlockAllocator.h"

#include "common/compat.h"

#include <cstdlib>

namespace blockalloc {

namespace {

void* DefaultAllocate(std::size_t bytes) {
    return std::malloc(bytes);
}

AllocFn g_allocate = DefaultAllocate;

}  // namespace

void* Allocate(std::size_t bytes) {
    // Exchanging null for null changes nothing and yields an atomic read of the pointer.
    AllocFn fn = reinterpret_cast<AllocFn>(
        InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&g_allocate), nullptr, nullptr));
    return fn(bytes);
}

void Free(void* p) {
    std::free(p);
}

AllocFn SetAllocator(AllocFn fn) {
    if (!fn) fn = DefaultAllocate;
    return reinterpret_cast<AllocFn>(
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_allocate), reinterpret_cast<void*>(fn)));
}

}  // namespace blockalloc
