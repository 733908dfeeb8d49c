// Messages on the session service's pipe: the codec (SessionCodec.h) and
// the public records its payloads and enumeration records are.
#pragma once

#include "mvksapi.h"
#include "pipe/PipeMessages.h"
#include "sessions/SessionCodec.h"

static_assert(sizeof(SessionPayload) == sessionwire::kPayloadSize, "session event payload");
static_assert(sizeof(SessionInfo) == sessionwire::kInfoSize, "enumeration record");
