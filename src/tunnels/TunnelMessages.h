// Messages on a session's tunnel pipe: a fixed 32-byte header (the pipe
// header's four fields, then four tunnel fields), data bytes after it for
// PROXYAPI_DATA, a 32-bit limit for PROXYAPI_BANDWIDTH, a length and source
// bytes for PROXYAPI_S3_DATA. Builders write every unused field as 0; the
// reader never looks past the bytes a message's Length says it holds.
#pragma once

#include "pipe/PipeMessages.h"

#include <cstddef>
#include <cstring>

enum TunnelMessageType : DWORD {
    PROXYAPI_LISTEN = 0,
    PROXYAPI_OPEN = 1,
    PROXYAPI_ACCEPTED = 2,
    PROXYAPI_CLOSED = 3,
    PROXYAPI_UNLISTEN = 4,
    PROXYAPI_DATA = 5,
    PROXYAPI_BANDWIDTH = 6,
    PROXYAPI_S3_DATA = 7,
    PROXYAPI_S3_CONFIG = 8,
};

#pragma pack(push, 1)
struct TunnelMessage {
    DWORD Length;     // whole message, header included
    DWORD RequestId;  // request number in a request and its reply; else 0
    DWORD Status;     // 0 in everything the library sends
    DWORD Type;       // TunnelMessageType
    DWORD portId;     // a port inside the session
    DWORD dwConnId;   // the service's id of one tunnel connection
    DWORD dwStatus;   // 0 success, else a Win32 code or a type-specific value
    DWORD dwOpenId;   // the library's sequence number of one connect request
};
#pragma pack(pop)

static_assert(sizeof(TunnelMessage) == 32, "TunnelMessage size");
static_assert(offsetof(TunnelMessage, Type) == 12, "TunnelMessage.Type");
static_assert(offsetof(TunnelMessage, portId) == 16, "TunnelMessage.portId");
static_assert(offsetof(TunnelMessage, dwConnId) == 20, "TunnelMessage.dwConnId");
static_assert(offsetof(TunnelMessage, dwStatus) == 24, "TunnelMessage.dwStatus");
static_assert(offsetof(TunnelMessage, dwOpenId) == 28, "TunnelMessage.dwOpenId");

namespace tunnelwire {

const DWORD kHeaderSize = sizeof(TunnelMessage);
// Enough to hold Type: anything shorter (the pipe client's 12-byte failure
// notice) has no type.
const DWORD kTypedSize = 16;
// PROXYAPI_BANDWIDTH: the limit follows the header.
const DWORD kLimitOffset = 32;
const DWORD kBandwidthSize = 36;
// PROXYAPI_S3_DATA: a 32-bit byte count, then the source bytes.
const DWORD kS3LengthOffset = 32;
const DWORD kS3SourceOffset = 36;
// A listen for transit connections marks its port with bit 31.
const DWORD kTransitPortFlag = 0x80000000u;
// PROXYAPI_ACCEPTED with this status closes the connection instead.
const DWORD kAcceptedAlreadyExists = ERROR_ALREADY_EXISTS;
// PROXYAPI_OPEN notification: 0 connected, 1 failed; anything else closed.
const DWORD kOpenFailed = 1;
// dwConnId of a connection whose id the service has not given yet.
const DWORD kUnknownConnId = 0xFFFFFFFFu;

// A header with Length = kHeaderSize + extra, the given fields, all else 0.
inline TunnelMessage MakeHeader(DWORD type, DWORD portId, DWORD connId, DWORD openId, DWORD extra = 0) {
    TunnelMessage m = {};
    m.Length = kHeaderSize + extra;
    m.Type = type;
    m.portId = portId;
    m.dwConnId = connId;
    m.dwOpenId = openId;
    return m;
}

// What a received message says. Fields the message is too short to hold
// read as 0; `length` is the message's own Length, which the pipe client has
// already checked against the bytes that arrived.
struct Notice {
    DWORD length = 0;
    DWORD type = 0;
    TunnelMessage header = {};
};

// false for a message too short to carry a Type (nothing else may be read).
inline bool ReadNotice(const void* msg, Notice* out) {
    *out = Notice();
    if (msg == nullptr) return false;
    const DWORD length = pipewire::ReadDword(msg, 0);
    if (length < kTypedSize) return false;
    out->length = length;
    memcpy(&out->header, msg, length < kHeaderSize ? length : kHeaderSize);
    out->type = out->header.Type;
    return true;
}

}  // namespace tunnelwire
