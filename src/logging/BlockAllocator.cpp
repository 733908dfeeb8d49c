#include "logging/BlockAllocator.h"

#include "common/compat.h"

#include <atomic>
#include <cstdlib>

namespace blockalloc {

namespace {

void* DefaultAllocate(std::size_t bytes) {
    return std::malloc(bytes);
}

std::atomic<AllocFn> g_allocate{DefaultAllocate};

}  // namespace

void* Allocate(std::size_t bytes) {
    return g_allocate.load()(bytes);
}

void Free(void* p) {
    std::free(p);
}

AllocFn SetAllocator(AllocFn fn) {
    if (!fn) fn = DefaultAllocate;
    return g_allocate.exchange(fn);
}

}  // namespace blockalloc
