// Holder of an open registry key.
#pragma once

#include "common/OwnedResource.h"

struct RegKeyTraits {
    using Value = HKEY;
    static Value Empty() { return nullptr; }
    static bool IsValid(Value k) { return k != nullptr; }
    static void Close(Value k) { RegCloseKey(k); }
};

using OwnedRegKey = OwnedResource<RegKeyTraits>;
