// The machine's first network adapter: where port mappings point and which
// gateway may be asked for them.
#pragma once

#include "common/compat.h"

#include <string>

struct FirstAdapter {
    std::string localAddress;    // its first IPv4 address, dotted
    std::string gatewayAddress;  // its first default gateway, dotted
};

// Answers the adapter query's code; ERROR_SUCCESS fills `adapter`.
DWORD ReadFirstAdapter(FirstAdapter& adapter);
