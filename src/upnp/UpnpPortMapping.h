// One port mapping as the gateway lists it or as we ask for it.
#pragma once

#include "common/compat.h"

#include <queue>
#include <string>

struct UpnpPortMapping {
    DWORD externalPort = 0;
    DWORD internalPort = 0;
    std::wstring protocol;
    std::wstring internalClient;
    DWORD enabled = 0;
    std::wstring description;
};

// The gateway's mappings in the order it listed them.
using UpnpPortMappingQueue = std::queue<UpnpPortMapping>;
