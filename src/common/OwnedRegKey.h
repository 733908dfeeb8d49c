// Holder of an open registry key.
#pragma once

#include "common/OwnedResource.h"

using OwnedRegKey = OwnedResource<NullEmptyTraits<HKEY, RegCloseKey>>;
