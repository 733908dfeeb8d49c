// Messages on the session service's pipe. Every request, notification and
// token reply is 600 bytes; the enumeration reply is as long as its records.
#pragma once

#include "mvksapi.h"
#include "pipe/PipeMessages.h"

#include <cstddef>

namespace sessionwire {

const DWORD kMessageSize = 600;

// Types the library sends.
const DWORD kTypeSubscribe = 1;
const DWORD kTypeTokenRequest = 2;
const DWORD kTypeEnumerate = 3;
// Types the service sends as notifications.
const DWORD kTypeSessionEvent = 1;
const DWORD kTypeEndOfList = 3;

const DWORD kSubscribeValue = 32;  // at offset 16 of the subscribe message

// Offsets from the start of the message.
const DWORD kEventCodeOffset = 16;
const DWORD kPayloadOffset = 20;
const DWORD kTokenPidOffset = 16;
const DWORD kTokenTidOffset = 20;
const DWORD kTokenSessionOffset = 24;
const DWORD kTokenOffset = 32;
const DWORD kTokenResultOffset = 40;
const DWORD kEnumCountOffset = 16;
const DWORD kEnumRecordsOffset = 20;

static_assert(kPayloadOffset + sizeof(SessionPayload) == kMessageSize, "session event fills the message");

inline void InitMessage(BYTE (&msg)[kMessageSize], DWORD type) {
    memset(msg, 0, sizeof(msg));
    pipewire::WriteDword(msg, offsetof(PipeMessageHeader, Length), kMessageSize);
    pipewire::WriteDword(msg, offsetof(PipeMessageHeader, Type), type);
}

}  // namespace sessionwire
