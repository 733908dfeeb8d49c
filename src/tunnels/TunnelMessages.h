// Messages on a session's tunnel pipe: the codec (TunnelCodec.h), with the
// pipe header and framing beside it.
#pragma once

#include "pipe/PipeMessages.h"
#include "tunnels/TunnelCodec.h"

static_assert(tunnelwire::kAcceptedAlreadyExists == ERROR_ALREADY_EXISTS, "PROXYAPI_ACCEPTED close status");
