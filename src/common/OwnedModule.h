// Holder of a library loaded at run time (LoadLibraryW).
#pragma once

#include "common/OwnedResource.h"

struct ModuleTraits {
    using Value = HMODULE;
    static Value Empty() { return nullptr; }
    static bool IsValid(Value m) { return m != nullptr; }
    static void Close(Value m) { FreeLibrary(m); }
};

using OwnedModule = OwnedResource<ModuleTraits>;
