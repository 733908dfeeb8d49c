// One entry of a tunnel connection's receive queue as pure code (no system
// calls, no allocation): a 32-bit count of payload bytes not yet read, the
// message's 32-byte header as received (its Length is 32 + the payload
// size), then the payload. The next unread byte is at 4 + Length - count.
// Cloud-storage data is queued in the same form.
#pragma once

#include "common/Portable.h"
#include "tunnels/TunnelCodec.h"

namespace recventry {

const DWORD kCountSize = 4;
const DWORD kDataOffset = kCountSize + tunnelwire::kHeaderSize;

// Bytes of the entry of a payload of size bytes; 0 when no Length can count them.
DWORD SizeFor(DWORD payload);

// Writes an entry of payload bytes into out: the count, header with its
// Length set to 32 + payload, then the payload copied from data; with data
// null the caller writes the payload at kDataOffset itself. Answers the
// entry's size, 0 when room is too small (nothing is written then).
DWORD Build(void* out, DWORD room, const TunnelMessage& header, const void* data, DWORD payload);

// Where the unread bytes of an entry of size bytes start, and how many
// there are; false when its Length or its count do not fit in those bytes.
bool Unread(const void* entry, DWORD size, const BYTE** next, DWORD* count);

// Copies up to room unread bytes into out and lowers the count; answers
// how many (0 for an entry Unread refuses) and *left the bytes still unread.
DWORD Take(void* entry, DWORD size, void* out, DWORD room, DWORD* left);

}  // namespace recventry
