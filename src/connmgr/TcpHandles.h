// TCP connection handles: the low 32 bits of a 64-bit counter with bit 24 set.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"

#include <cstdint>
#include <functional>

// Advances *counter to the next handle that inUse does not claim. The value
// shown repeats after 2^24 handles, so a value still held by a live connection
// is skipped; bit 24 stays set whatever the counter holds, so the handle never
// reads as another kind.
KSHANDLE NextTcpHandle(uint64_t* counter, const std::function<bool(KSHANDLE)>& inUse);
