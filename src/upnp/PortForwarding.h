// Opening and closing a TCP port on the Internet gateway for this machine's
// first adapter. Both discover the gateway afresh and keep no state.
#pragma once

#include "common/compat.h"

// Maps the gateway's `port` (low 16 bits) to the same port here unless the
// gateway already lists that mapping. ERROR_SUCCESS when it is in place.
DWORD ForwardPortUPnP(DWORD port, const wchar_t* description);

// Asks the gateway to drop the mapping of `port` (low 16 bits).
// ERROR_SUCCESS whenever the gateway was reached.
DWORD RemoveForwardedPortUPnP(DWORD port);
