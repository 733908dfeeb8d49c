// Where record-queue blocks come from. Tests swap the allocator to make
// allocations fail; everything else uses the default (malloc/free).
#pragma once

#include <cstddef>

namespace blockalloc {

using AllocFn = void* (*)(std::size_t bytes);

void* Allocate(std::size_t bytes);
void Free(void* p);
// Returns the previous allocator; nullptr restores the default.
AllocFn SetAllocator(AllocFn fn);

}  // namespace blockalloc
