// Messages on a session's tunnel pipe as pure code (no system calls, no
// allocation): a fixed 32-byte header (the pipe header's four fields, then
// four tunnel fields), data bytes after it for PROXYAPI_DATA, a 32-bit limit
// for PROXYAPI_BANDWIDTH, a length and source bytes for PROXYAPI_S3_DATA.
// Builders write every unused field as 0; the reader never looks past the
// bytes that arrived, nor past the message's own Length.
#pragma once

#include "common/Portable.h"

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
// PROXYAPI_ACCEPTED with this status (ERROR_ALREADY_EXISTS) closes the connection instead.
const DWORD kAcceptedAlreadyExists = 183;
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

// What a message says. Header fields the message is too short to hold read
// as 0. hasBody: the part its type needs is all there (32 bytes for every
// type, 36 for PROXYAPI_BANDWIDTH and PROXYAPI_S3_DATA).
struct Notice {
    DWORD length = 0;  // the message's own Length
    DWORD type = 0;
    TunnelMessage header = {};
    bool hasBody = false;
    // PROXYAPI_DATA: the data bytes; PROXYAPI_S3_DATA: the source bytes
    // (the rest of the message after the count). Inside the message.
    const BYTE* data = nullptr;
    DWORD dataSize = 0;
    DWORD limit = 0;     // PROXYAPI_BANDWIDTH
    DWORD s3Length = 0;  // PROXYAPI_S3_DATA: the bytes the source stands for
};

// false when msg, of which received bytes arrived, carries no Type: fewer
// than 16 bytes, or a Length under 16 or beyond what arrived.
bool Decode(const void* msg, DWORD received, Notice* out);
// The same for a message the pipe client has checked (its Length bytes are there).
inline bool ReadNotice(const void* msg, Notice* out) {
    return Decode(msg, msg ? wire::ReadDword(msg, 0) : 0, out);
}

// The bytes Encode writes for n; 0 for a body no Length can count.
DWORD EncodedSize(const Notice& n);
// n's header fields (Type from n.type, Length from its body; n.length is
// not used), then the body its type carries, into out; answers the size,
// 0 when room is too small (nothing is written then).
DWORD Encode(const Notice& n, void* out, DWORD room);

// The header of a PROXYAPI_DATA message carrying size data bytes (they
// follow it), as EncodeData writes it; false when no Length can count them.
bool MakeDataHeader(DWORD connId, DWORD size, TunnelMessage* out);

// The two messages the library sends with a body.
DWORD EncodeData(void* out, DWORD room, DWORD connId, const void* data, DWORD size);
void EncodeBandwidth(BYTE (&out)[kBandwidthSize], DWORD portId, DWORD limit);

}  // namespace tunnelwire
