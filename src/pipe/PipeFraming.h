// The service pipe's wire format as pure code (no system calls, no threads,
// no allocation): every message travels as one frame, a 32-bit
// little-endian length and then the message, and starts with the message
// header below. The channel writes frames with EncodeFrame (its receive
// queue cuts the incoming stream into frames where it was read); the pipe
// client checks each message with CheckMessage before it trusts its Length.
#pragma once

#include "common/Portable.h"

#pragma pack(push, 1)
struct PipeMessageHeader {
    DWORD Length;     // whole message, header included
    DWORD RequestId;  // 0: notification; else the request number
    DWORD Status;     // 0 in everything the library sends
    DWORD Type;       // meaning per service
};
#pragma pack(pop)

static_assert(sizeof(PipeMessageHeader) == 16, "PipeMessageHeader size");
static_assert(offsetof(PipeMessageHeader, Type) == 12, "PipeMessageHeader.Type");

namespace pipewire {

using wire::ReadDword;
using wire::WriteDword;

const DWORD kFrameLengthSize = 4;
// A message must hold Length, RequestId and Status; anything shorter is invalid.
const DWORD kMinMessageSize = 12;
// The notice a client makes for itself when it cannot reach its service:
// Length, RequestId 0 and Status 2250, and no Type.
const DWORD kFailureNoticeSize = 12;

// One frame (length, then the size message bytes) into out; answers the
// bytes written, 0 when room is too small (nothing is written then).
DWORD EncodeFrame(void* out, DWORD room, const void* message, DWORD size);

// Whether msg, of which received bytes arrived, is a message: at least
// kMinMessageSize bytes, and a Length that is neither shorter than that nor
// longer than what arrived. Fills *header from its first 12 bytes (Type is
// left 0: the failure notice has none).
bool CheckMessage(const void* msg, DWORD received, PipeMessageHeader* header);

}  // namespace pipewire
