// Messages from the session service: every decoder runs on every input, in
// a buffer of exactly the bytes that arrived. What a decoder hands out
// (the event payload, the enumeration records, the token fields) must lie
// inside those bytes, and be what the bytes say at the offsets of the
// format; a message is taken as a notification only when it is one.
//
// Input: the message bytes.
#include "FuzzInput.h"
#include "sessions/SessionCodec.h"

#include <initializer_list>

using namespace sessionwire;

namespace {

void CheckNotification(const BYTE* msg, DWORD size) {
    const Notification n = DecodeNotification(msg, size);
    const bool whole = size >= kMessageSize && wire::ReadDword(msg, 0) == kMessageSize;
    const DWORD type = whole ? wire::ReadDword(msg, kTypeOffset) : 0;
    if (!whole || (type != kTypeEndOfList && type != kTypeSessionEvent)) {
        FUZZ_CHECK(n.kind == Notification::kIgnored);
        return;
    }
    if (type == kTypeEndOfList) {
        FUZZ_CHECK(n.kind == Notification::kEndOfList);
        return;
    }
    FUZZ_CHECK(n.kind == Notification::kSessionEvent);
    FUZZ_CHECK(n.event == wire::ReadDword(msg, kEventCodeOffset));
    FUZZ_CHECK(n.payload == msg + kPayloadOffset);
    // The manager copies the payload out.
    BYTE payload[kPayloadSize];
    std::memcpy(payload, n.payload, kPayloadSize);
}

void CheckEnumeration(const BYTE* msg, DWORD size) {
    EnumReply r;
    if (!DecodeEnumReply(msg, size, &r)) {
        FUZZ_CHECK(size < kEnumRecordsOffset);
        return;
    }
    FUZZ_CHECK(r.announced == wire::ReadDword(msg, kEnumCountOffset));
    FUZZ_CHECK(r.records == msg + kEnumRecordsOffset);
    FUZZ_CHECK(kEnumRecordsOffset + static_cast<uint64_t>(r.held) * kInfoSize <= size);
    FUZZ_CHECK(r.Available() <= r.held && r.Available() <= r.announced);
    // Every room a caller may give, the records copied into exactly that room.
    const DWORD rooms[] = {0, 1, r.Available(), r.Available() + 1};
    for (DWORD room : rooms) {
        if (room > 64) continue;  // a room this large only repeats the cases below it
        Exact<BYTE> out(static_cast<size_t>(room) * kInfoSize);
        const DWORD copied = CopyEnumRecords(r, out.get(), room);
        FUZZ_CHECK(copied == (room < r.Available() ? room : r.Available()));
        if (copied) FUZZ_CHECK(std::memcmp(out.get(), msg + kEnumRecordsOffset, copied * kInfoSize) == 0);
    }
}

void CheckToken(const BYTE* msg, DWORD size) {
    TokenReply r;
    if (!DecodeTokenReply(msg, size, &r)) {
        FUZZ_CHECK(size < kTokenResultOffset + 4);
        return;
    }
    FUZZ_CHECK(r.token == wire::ReadDword(msg, kTokenOffset));
    FUZZ_CHECK(r.result == wire::ReadDword(msg, kTokenResultOffset));
}

// The library's requests, with ids from the input: 600 bytes, the fields
// at their offsets, every other byte 0.
void CheckRequests(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const DWORD pid = in.Dword(), tid = in.Dword(), session = in.Dword();
    struct Field {
        DWORD offset, value;
    };
    BYTE msg[kMessageSize];
    auto check = [&msg](DWORD type, std::initializer_list<Field> fields) {
        FUZZ_CHECK(wire::ReadDword(msg, 0) == kMessageSize);
        FUZZ_CHECK(wire::ReadDword(msg, kTypeOffset) == type);
        BYTE want[kMessageSize] = {};
        wire::WriteDword(want, 0, kMessageSize);
        wire::WriteDword(want, kTypeOffset, type);
        for (const Field& f : fields) wire::WriteDword(want, f.offset, f.value);
        FUZZ_CHECK(std::memcmp(msg, want, kMessageSize) == 0);
    };
    EncodeSubscribe(msg);
    check(kTypeSubscribe, {{16, kSubscribeValue}});
    EncodeEnumerate(msg);
    check(kTypeEnumerate, {});
    EncodeTokenRequest(msg, pid, tid, session);
    check(kTypeTokenRequest, {{kTokenPidOffset, pid}, {kTokenTidOffset, tid}, {kTokenSessionOffset, session}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    Exact<BYTE> msg(size, data);
    const DWORD n = static_cast<DWORD>(size);
    CheckNotification(msg.get(), n);
    CheckEnumeration(msg.get(), n);
    CheckToken(msg.get(), n);
    CheckRequests(data, size);
    return 0;
}
