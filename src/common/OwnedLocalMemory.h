// Holder of a block the system allocated with LocalAlloc for the caller
// (security descriptors, SID texts).
#pragma once

#include "common/OwnedResource.h"

using OwnedLocalMemory = OwnedResource<NullEmptyTraits<HLOCAL, LocalFree>>;
