// The handle holder every owner of a Windows handle uses; stand-in programs
// outside the library use it too.
#pragma once

#include "common/OwnedResource.h"

// Null and INVALID_HANDLE_VALUE both mean "nothing held".
struct HandleTraits {
    using Value = HANDLE;
    static Value Empty() { return nullptr; }
    static bool IsValid(Value h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void Close(Value h) { CloseHandle(h); }
};

// Holds one Windows handle and closes it when destroyed or replaced.
using OwnedHandle = OwnedResource<HandleTraits>;
