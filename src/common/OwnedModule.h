// Holder of a library loaded at run time (LoadLibraryExW).
#pragma once

#include "common/OwnedResource.h"

using OwnedModule = OwnedResource<NullEmptyTraits<HMODULE, FreeLibrary>>;
