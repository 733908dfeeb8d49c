// The port-mapping requests, each on a gateway discovered afresh.
#pragma once

#include "upnp/UpnpPortMapping.h"

// Appends every mapping the gateway lists to `mappings`, in its order.
DWORD ListPortMappings(UpnpPortMappingQueue& mappings);

// Asks the gateway for `mapping`; answers ERROR_SUCCESS only when the gateway
// accepted it.
DWORD AddMapping(const UpnpPortMapping& mapping);

// Asks the gateway to drop the TCP mapping of `externalPort` for any remote
// host. The gateway's answer is not part of the result: ERROR_SUCCESS means
// the gateway was reached.
DWORD DeleteMapping(DWORD externalPort);
