// Holder of a Winsock socket.
#pragma once

#include "common/OwnedResource.h"
#include "common/compat.h"

struct SocketTraits {
    using Value = SOCKET;
    static Value Empty() { return INVALID_SOCKET; }
    static bool IsValid(Value s) { return s != INVALID_SOCKET; }
    static void Close(Value s) { closesocket(s); }
};

// Closes the socket when destroyed or replaced; INVALID_SOCKET is empty.
using OwnedSocket = OwnedResource<SocketTraits>;
