/*
 * Packs a payload into one flat block and reads it back in pieces, the unread count being all that
 * a read changes. Build sizes the block through SizeFor; Take locates the unread bytes through
 * Unread, copies what fits and lowers the count.
 */
#include "tunnels/TunnelRecvEntry.h"

#include <cstring>

namespace recventry {

DWORD SizeFor(DWORD payload) { return payload > 0xFFFFFFFFu - kDataOffset ? 0 : kDataOffset + payload; }

DWORD Build(void* out, DWORD room, const TunnelMessage& header, const void* data, DWORD payload) {
    const DWORD size = SizeFor(payload);
    if (size == 0 || size > room) return 0;
    BYTE* bytes = static_cast<BYTE*>(out);
    TunnelMessage h = header;
    h.Length = tunnelwire::kHeaderSize + payload;
    wire::WriteDword(bytes, 0, payload);
    memcpy(bytes + kCountSize, &h, sizeof(h));
    if (data && payload) memcpy(bytes + kDataOffset, data, payload);
    return size;
}

bool Unread(const void* entry, DWORD size, const BYTE** next, DWORD* count) {
    *next = nullptr;
    *count = 0;
    if (entry == nullptr || size < kDataOffset) return false;
    const DWORD length = wire::ReadDword(entry, kCountSize);
    // The order keeps the subtractions from wrapping: size is at least 36 here, and Length at
    // least 32 once this passes.
    if (length < tunnelwire::kHeaderSize || length > size - kCountSize) return false;
    const DWORD unread = wire::ReadDword(entry, 0);
    if (unread > length - tunnelwire::kHeaderSize) return false;
    *next = static_cast<const BYTE*>(entry) + kCountSize + (length - unread);
    *count = unread;
    return true;
}

DWORD Take(void* entry, DWORD size, void* out, DWORD room, DWORD* left) {
    const BYTE* next;
    DWORD unread;
    *left = 0;
    if (!Unread(entry, size, &next, &unread)) return 0;
    const DWORD n = unread < room ? unread : room;
    if (n) memcpy(out, next, n);
    // Length stays as built, so the count alone moves the next read: payload 10 with 4 unread
    // resumes at 4 + 42 - 4 = 42.
    wire::WriteDword(entry, 0, unread - n);
    *left = unread - n;
    return n;
}

}  // namespace recventry
