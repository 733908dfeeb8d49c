// Messages on the session service's pipe as pure code (no system calls, no
// allocation). Every request, notification and token reply is 600 bytes;
// the enumeration reply is as long as its records. The decoders take the
// number of bytes that arrived and never read past them.
#pragma once

#include "common/Portable.h"

namespace sessionwire {

const DWORD kMessageSize = 600;
const DWORD kPayloadSize = 580;  // SessionPayload
const DWORD kInfoSize = 556;     // SessionInfo

// Types the library sends.
const DWORD kTypeSubscribe = 1;
const DWORD kTypeTokenRequest = 2;
const DWORD kTypeEnumerate = 3;
// Types the service sends as notifications.
const DWORD kTypeSessionEvent = 1;
const DWORD kTypeEndOfList = 3;

const DWORD kSubscribeValue = 32;  // at offset 16 of the subscribe message

// Offsets from the start of the message.
const DWORD kTypeOffset = 12;
const DWORD kEventCodeOffset = 16;
const DWORD kPayloadOffset = 20;
const DWORD kTokenPidOffset = 16;
const DWORD kTokenTidOffset = 20;
const DWORD kTokenSessionOffset = 24;
const DWORD kTokenOffset = 32;
const DWORD kTokenResultOffset = 40;
const DWORD kEnumCountOffset = 16;
const DWORD kEnumRecordsOffset = 20;

static_assert(kPayloadOffset + kPayloadSize == kMessageSize, "session event fills the message");

// The library's requests: 600 bytes, Length and Type set, every other byte 0
// (the pipe client writes RequestId).
void EncodeSubscribe(BYTE (&msg)[kMessageSize]);
void EncodeTokenRequest(BYTE (&msg)[kMessageSize], DWORD processId, DWORD threadId, DWORD sessionId);
void EncodeEnumerate(BYTE (&msg)[kMessageSize]);

// What a notification of received bytes says. Anything whose Length is not
// 600 (the 12-byte failure notice among them), or of a type other than the
// two the service sends, is kIgnored.
struct Notification {
    enum Kind { kIgnored, kEndOfList, kSessionEvent };
    Kind kind = kIgnored;
    DWORD event = 0;               // kSessionEvent: the event code, not checked
    const BYTE* payload = nullptr;  // kSessionEvent: kPayloadSize bytes inside the message
};
Notification DecodeNotification(const void* msg, DWORD received);

// An enumeration reply: the count it announces and the records its bytes
// hold; only min(announced, held) of them describe sessions.
struct EnumReply {
    DWORD announced = 0;
    DWORD held = 0;
    const BYTE* records = nullptr;  // held records of kInfoSize bytes
    DWORD Available() const { return announced < held ? announced : held; }
};
// false for a reply too short to hold the count.
bool DecodeEnumReply(const void* reply, DWORD received, EnumReply* out);
// Copies the first min(room, Available()) records to out; answers how many.
DWORD CopyEnumRecords(const EnumReply& reply, void* out, DWORD room);

struct TokenReply {
    DWORD token = 0;
    DWORD result = 0;  // the service's Win32 code
};
// false for a reply too short to hold the result code.
bool DecodeTokenReply(const void* reply, DWORD received, TokenReply* out);

}  // namespace sessionwire
