/*
 * Builds the fixed-size requests in the caller's buffer and reads the service's messages by byte
 * offset. Each decoder first checks the received length, then fills a small result; notification
 * payloads and enumeration records stay pointers into the message, so they are valid only as long
 * as it is.
 */
#include "sessions/SessionCodec.h"

#include <cstring>

namespace sessionwire {

namespace {

void InitMessage(BYTE (&msg)[kMessageSize], DWORD type) {
    // Cleared first, so that fields an encoder does not set go out as 0.
    memset(msg, 0, sizeof(msg));
    wire::WriteDword(msg, 0, kMessageSize);
    wire::WriteDword(msg, kTypeOffset, type);
}

}  // namespace

void EncodeSubscribe(BYTE (&msg)[kMessageSize]) {
    InitMessage(msg, kTypeSubscribe);
    wire::WriteDword(msg, 16, kSubscribeValue);
}

void EncodeTokenRequest(BYTE (&msg)[kMessageSize], DWORD processId, DWORD threadId, DWORD sessionId) {
    InitMessage(msg, kTypeTokenRequest);
    wire::WriteDword(msg, kTokenPidOffset, processId);
    wire::WriteDword(msg, kTokenTidOffset, threadId);
    wire::WriteDword(msg, kTokenSessionOffset, sessionId);
}

void EncodeEnumerate(BYTE (&msg)[kMessageSize]) { InitMessage(msg, kTypeEnumerate); }

Notification DecodeNotification(const void* msg, DWORD received) {
    Notification n;
    // The received size is tested before the Length field is read, so a short message is never
    // touched.
    if (msg == nullptr || received < kMessageSize || wire::ReadDword(msg, 0) != kMessageSize) return n;
    const DWORD type = wire::ReadDword(msg, kTypeOffset);
    if (type == kTypeEndOfList) {
        n.kind = Notification::kEndOfList;
    } else if (type == kTypeSessionEvent) {
        n.kind = Notification::kSessionEvent;
        n.event = wire::ReadDword(msg, kEventCodeOffset);
        n.payload = static_cast<const BYTE*>(msg) + kPayloadOffset;
    }
    return n;
}

bool DecodeEnumReply(const void* reply, DWORD received, EnumReply* out) {
    *out = EnumReply();
    if (reply == nullptr || received < kEnumRecordsOffset) return false;
    out->announced = wire::ReadDword(reply, kEnumCountOffset);
    // The check above keeps the subtraction from wrapping. For 1700 bytes, 1680 / 556 gives 3
    // whole records; the 12 bytes left over are ignored.
    out->held = (received - kEnumRecordsOffset) / kInfoSize;
    out->records = static_cast<const BYTE*>(reply) + kEnumRecordsOffset;
    return true;
}

DWORD CopyEnumRecords(const EnumReply& reply, void* out, DWORD room) {
    const DWORD n = room < reply.Available() ? room : reply.Available();
    if (n) memcpy(out, reply.records, static_cast<size_t>(n) * kInfoSize);
    return n;
}

bool DecodeTokenReply(const void* reply, DWORD received, TokenReply* out) {
    *out = TokenReply();
    // The result code is the last field read, so 40 + 4 = 44 bytes are enough.
    if (reply == nullptr || received < kTokenResultOffset + 4) return false;
    out->token = wire::ReadDword(reply, kTokenOffset);
    out->result = wire::ReadDword(reply, kTokenResultOffset);
    return true;
}

}  // namespace sessionwire
