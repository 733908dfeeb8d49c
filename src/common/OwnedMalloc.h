// Holder of a byte block from malloc, for buffers that grow with realloc.
#pragma once

#include "common/OwnedResource.h"

#include <cstdlib>

inline void FreeBlock(BYTE* p) { std::free(p); }

class OwnedMalloc : public OwnedResource<NullEmptyTraits<BYTE*, FreeBlock>> {
public:
    OwnedMalloc() = default;
    explicit OwnedMalloc(size_t bytes) : OwnedResource(static_cast<BYTE*>(std::malloc(bytes))) {}

    // realloc keeps the old block when it fails: so does this.
    bool Resize(size_t bytes) {
        BYTE* grown = static_cast<BYTE*>(std::realloc(get(), bytes ? bytes : 1));
        if (grown == nullptr) return false;
        (void)release();
        reset(grown);
        return true;
    }
};
