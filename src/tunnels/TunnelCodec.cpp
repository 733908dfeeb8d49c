#include "tunnels/TunnelCodec.h"

#include <cstring>

namespace tunnelwire {

namespace {

// The part of a message its type needs.
DWORD WholeSize(DWORD type) {
    return type == PROXYAPI_BANDWIDTH || type == PROXYAPI_S3_DATA ? kS3SourceOffset : kHeaderSize;
}

}  // namespace

bool Decode(const void* msg, DWORD received, Notice* out) {
    *out = Notice();
    if (msg == nullptr || received < kTypedSize) return false;
    const DWORD length = wire::ReadDword(msg, 0);
    // Bytes received beyond Length are allowed and ignored.
    if (length < kTypedSize || length > received) return false;
    const BYTE* bytes = static_cast<const BYTE*>(msg);
    // A message of 20 bytes fills the fields up to portId; the rest keep the zeros set above.
    memcpy(&out->header, bytes, length < kHeaderSize ? length : kHeaderSize);
    out->length = length;
    out->type = out->header.Type;
    out->hasBody = length >= WholeSize(out->type);
    // A short message still decodes, so callers must look at hasBody before using the body fields.
    if (!out->hasBody) return true;
    switch (out->type) {
        case PROXYAPI_DATA:
            out->data = bytes + kHeaderSize;
            out->dataSize = length - kHeaderSize;
            break;
        case PROXYAPI_BANDWIDTH:
            out->limit = wire::ReadDword(bytes, kLimitOffset);
            break;
        case PROXYAPI_S3_DATA:
            out->s3Length = wire::ReadDword(bytes, kS3LengthOffset);
            out->data = bytes + kS3SourceOffset;
            out->dataSize = length - kS3SourceOffset;
            break;
        default:
            break;
    }
    return true;
}

DWORD EncodedSize(const Notice& n) {
    DWORD fixed = kHeaderSize;
    switch (n.type) {
        case PROXYAPI_DATA:
            break;
        case PROXYAPI_BANDWIDTH:
            return kBandwidthSize;
        case PROXYAPI_S3_DATA:
            fixed = kS3SourceOffset;
            break;
        default:
            return kHeaderSize;
    }
    // A body no Length can count.
    if (n.dataSize > 0xFFFFFFFFu - fixed) return 0;
    return fixed + n.dataSize;
}

DWORD Encode(const Notice& n, void* out, DWORD room) {
    const DWORD size = EncodedSize(n);
    if (size == 0 || size > room) return 0;
    if ((n.type == PROXYAPI_DATA || n.type == PROXYAPI_S3_DATA) && n.dataSize != 0 && n.data == nullptr) return 0;
    BYTE* bytes = static_cast<BYTE*>(out);
    TunnelMessage h = n.header;
    // Length and Type in the caller's header are overwritten, so EncodeData need not work out a
    // length.
    h.Length = size;
    h.Type = n.type;
    memcpy(bytes, &h, kHeaderSize);
    switch (n.type) {
        case PROXYAPI_DATA:
            if (n.dataSize) memcpy(bytes + kHeaderSize, n.data, n.dataSize);
            break;
        case PROXYAPI_BANDWIDTH:
            wire::WriteDword(bytes, kLimitOffset, n.limit);
            break;
        case PROXYAPI_S3_DATA:
            wire::WriteDword(bytes, kS3LengthOffset, n.s3Length);
            if (n.dataSize) memcpy(bytes + kS3SourceOffset, n.data, n.dataSize);
            break;
        default:
            break;
    }
    return size;
}

DWORD EncodeData(void* out, DWORD room, DWORD connId, const void* data, DWORD size) {
    Notice n;
    n.type = PROXYAPI_DATA;
    n.header = MakeHeader(PROXYAPI_DATA, 0, connId, 0);
    n.data = static_cast<const BYTE*>(data);
    n.dataSize = size;
    return Encode(n, out, room);
}

bool MakeDataHeader(DWORD connId, DWORD size, TunnelMessage* out) {
    if (size > 0xFFFFFFFFu - kHeaderSize) return false;
    *out = MakeHeader(PROXYAPI_DATA, 0, connId, 0, size);
    return true;
}

void EncodeBandwidth(BYTE (&out)[kBandwidthSize], DWORD portId, DWORD limit) {
    Notice n;
    n.type = PROXYAPI_BANDWIDTH;
    n.header = MakeHeader(PROXYAPI_BANDWIDTH, portId, 0, 0);
    n.limit = limit;
    // The result needs no check: the array type fixes the room at 36 bytes, just what this type
    // takes.
    Encode(n, out, kBandwidthSize);
}

}  // namespace tunnelwire
