// Memory the system allocated with LocalAlloc for its caller (security
// descriptors, SID texts), freed with LocalFree.
#pragma once

#include "common/OwnedResource.h"

inline void FreeLocalMemory(void* p) { LocalFree(p); }
using OwnedLocal = OwnedResource<NullEmptyTraits<void*, FreeLocalMemory>>;
