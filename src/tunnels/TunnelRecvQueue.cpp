#include "tunnels/TunnelRecvQueue.h"

#include <algorithm>
#include <cstring>
#include <utility>

bool TunnelRecvQueue::Push(const TunnelMessage& header, const void* data, DWORD size) {
    // An empty message carries nothing to read.
    if (size == 0) return true;
    const DWORD entrySize = recventry::SizeFor(size);
    if (entrySize == 0) return false;
    OwnedMalloc block(entrySize);
    if (!block) return false;
    recventry::Build(block.get(), entrySize, header, data, size);
    return PushEntry(std::move(block), entrySize);
}

bool TunnelRecvQueue::PushEntry(OwnedMalloc entry, DWORD entrySize) {
    const BYTE* next;
    DWORD unread;
    if (!recventry::Unread(entry.get(), entrySize, &next, &unread)) return false;
    if (unread == 0) return true;
    try {
        m_entries.push_back(Entry{std::move(entry), entrySize, CHeldMessage(), nullptr, 0});
    } catch (...) {
        return false;
    }
    m_bytes += unread;
    return true;
}

bool TunnelRecvQueue::PushHeld(CHeldMessage message, const BYTE* data, DWORD size) {
    if (size == 0) return true;
    const DWORD segment = message.SegmentBytes();
    try {
        m_entries.push_back(Entry{OwnedMalloc(), 0, std::move(message), data, size});
    } catch (...) {
        return false;
    }
    m_bytes += size;
    m_heldSegmentBytes += segment;
    return true;
}

DWORD TunnelRecvQueue::Take(void* buffer, DWORD room) {
    BYTE* out = static_cast<BYTE*>(buffer);
    DWORD copied = 0;
    while (copied < room && !m_entries.empty()) {
        Entry& e = m_entries.front();
        DWORD left = 0;
        if (e.held) {
            const DWORD n = std::min(e.left, room - copied);
            memcpy(out + copied, e.next, n);
            e.next += n;
            e.left -= n;
            copied += n;
            left = e.left;
        } else {
            copied += recventry::Take(e.block.get(), e.size, out + copied, room - copied, &left);
        }
        if (left == 0) {
            if (e.held) m_heldSegmentBytes -= e.held.SegmentBytes();
            m_entries.pop_front();
        }
    }
    m_bytes -= copied;
    m_taken += copied;
    return copied;
}

void TunnelRecvQueue::Clear() {
    m_entries.clear();
    m_bytes = 0;
    m_heldSegmentBytes = 0;
}
