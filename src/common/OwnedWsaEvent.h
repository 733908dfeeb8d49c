// Holder of a Winsock event object (WSACreateEvent; WSA_INVALID_EVENT is null).
#pragma once

#include "common/OwnedResource.h"
#include "common/compat.h"

using OwnedWsaEvent = OwnedResource<NullEmptyTraits<WSAEVENT, WSACloseEvent>>;
