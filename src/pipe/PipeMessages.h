// Wire format of the service pipes: every message travels as one frame
// (a 32-bit little-endian length, then the message) and starts with this header.
#pragma once

#include "common/compat.h"

#include <cstddef>
#include <cstring>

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

const DWORD kFrameLengthSize = 4;
// A message must hold Length, RequestId and Status; anything shorter is invalid.
const DWORD kMinMessageSize = 12;
// The notice a client makes for itself when it cannot reach its service:
// Length, RequestId 0 and Status 2250, and no Type.
const DWORD kFailureNoticeSize = 12;
// Longest pipe name accepted after the "\\.\pipe\" prefix.
const size_t kMaxPipeName = 255;

const wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";

inline DWORD ReadDword(const void* message, DWORD offset) {
    DWORD v;
    memcpy(&v, static_cast<const BYTE*>(message) + offset, sizeof(v));
    return v;
}

inline void WriteDword(void* message, DWORD offset, DWORD value) {
    memcpy(static_cast<BYTE*>(message) + offset, &value, sizeof(value));
}

}  // namespace pipewire
