// Tunnel handles: one process-wide counter for every tunnel manager, bit 23
// set. Only the low 23 bits count, so a handle never carries bit 24 (a TCP
// handle's mark); once they wrap, a value still held is skipped.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"

#include <cstdint>
#include <functional>

// Advances *counter to the next handle inUse does not claim.
KSHANDLE NextTunnelHandle(uint64_t* counter, const std::function<bool(KSHANDLE)>& inUse);

// A fresh handle, held until ReleaseTunnelHandle.
KSHANDLE NewTunnelHandle();
void ReleaseTunnelHandle(KSHANDLE handle);
// Handles held right now (diagnostics and tests).
size_t TunnelHandlesHeld();
