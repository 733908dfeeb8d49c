// The service pipe's wire format as pure code (no system calls, no threads,
// no allocation): every message travels as one frame, a 32-bit
// little-endian length and then the message, and starts with the message
// header below. The channel cuts its byte stream into frames with
// FrameReader and writes frames with EncodeFrame; the pipe client checks
// each message with CheckMessage before it trusts its Length.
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

// Cuts a pipe's byte stream into frames inside a stage buffer that the
// caller owns. The caller asks Next what the front holds: kNeedBytes means
// read into Space, Commit what came and ask again; kFrame hands out one
// message, which stays valid until Space is called; kOversize is a frame
// longer than the whole stage, which the caller finishes in its own buffer
// (TakeStaged gives it the part already staged, the rest it reads itself).
// A frame of length 0 comes out as a kFrame with length 0.
class FrameReader {
public:
    enum Step { kNeedBytes, kFrame, kOversize };
    struct Result {
        Step step;
        DWORD length;
        const BYTE* message;  // kFrame only
    };

    FrameReader(BYTE* stage, DWORD capacity) : m_stage(stage), m_capacity(capacity) {}

    Result Next();
    // Where the next read goes, and *room the bytes it may bring (never 0
    // while Next answers kNeedBytes). Moves the unread bytes to the front first.
    BYTE* Space(DWORD* room);
    // n bytes arrived at Space; n is at most the room it gave.
    void Commit(DWORD n);
    // After kOversize: copies the frame's staged bytes into out, which has
    // room for the whole frame, and answers how many; the frame is the
    // caller's from there on. 0 when out is too small (nothing is taken).
    DWORD TakeStaged(BYTE* out, DWORD room);
    DWORD Staged() const { return m_end - m_start; }

private:
    BYTE* m_stage;
    DWORD m_capacity;
    DWORD m_start = 0;  // first unread byte
    DWORD m_end = 0;    // one past the last staged byte
    bool m_haveLength = false;  // the front frame's length has been read
    DWORD m_length = 0;
};

}  // namespace pipewire
