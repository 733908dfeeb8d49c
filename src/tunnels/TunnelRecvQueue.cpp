/*
 * Keeps received blocks in arrival order and hands their bytes out as one stream. Push copies into
 * a new block for PushBlock, Take drains from the front, and m_bytes follows what is left.
 */
#include "tunnels/TunnelRecvQueue.h"

#include <algorithm>
#include <cstring>
#include <utility>

bool TunnelRecvQueue::Push(const void* data, DWORD size) {
    // An empty message carries nothing to read.
    if (size == 0) return true;
    OwnedMalloc block(size);
    if (!block) return false;
    memcpy(block.get(), data, size);
    return PushBlock(std::move(block), size);
}

bool TunnelRecvQueue::PushBlock(OwnedMalloc block, DWORD size) {
    if (size == 0) return true;
    try {
        m_entries.push_back(Entry{std::move(block), size, 0});
    } catch (...) {
        return false;
    }
    m_bytes += size;
    return true;
}

DWORD TunnelRecvQueue::Take(void* buffer, DWORD room) {
    BYTE* out = static_cast<BYTE*>(buffer);
    DWORD copied = 0;
    while (copied < room && !m_entries.empty()) {
        Entry& e = m_entries.front();
        // No entry is empty, so each pass advances: with 5 and 8 bytes queued, room 7 takes 5,
        // pops, then takes 2.
        const DWORD n = std::min(room - copied, e.size - e.offset);
        memcpy(out + copied, e.data.get() + e.offset, n);
        e.offset += n;
        copied += n;
        if (e.offset == e.size) m_entries.pop_front();
    }
    m_bytes -= copied;
    m_taken += copied;
    return copied;
}

void TunnelRecvQueue::Clear() {
    m_entries.clear();
    // m_taken stays as it is: dropped bytes do not count as read.
    m_bytes = 0;
}
