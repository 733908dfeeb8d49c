// Holder of a Winsock event object (WSACreateEvent).
#pragma once

#include "common/OwnedResource.h"
#include "common/compat.h"

struct WsaEventTraits {
    using Value = WSAEVENT;
    static Value Empty() { return WSA_INVALID_EVENT; }
    static bool IsValid(Value e) { return e != WSA_INVALID_EVENT; }
    static void Close(Value e) { WSACloseEvent(e); }
};

using OwnedWsaEvent = OwnedResource<WsaEventTraits>;
