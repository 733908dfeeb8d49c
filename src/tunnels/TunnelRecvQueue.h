// Received bytes of one tunnel connection not yet read: one entry per data
// message (or cloud-storage block), in the form of TunnelRecvEntry.h, read
// in order, a partly read entry keeping its place with a lowered count.
// Read copies straight from the entry into the caller's buffer.
#pragma once

#include "common/OwnedMalloc.h"
#include "tunnels/TunnelRecvEntry.h"

#include <deque>

class TunnelRecvQueue {
public:
    // The entry of a message with header and size payload bytes; false
    // when it cannot be allocated (nothing is queued then).
    bool Push(const TunnelMessage& header, const void* data, DWORD size);
    // Takes an entry already built (recventry::Build) of entrySize bytes.
    bool PushEntry(OwnedMalloc entry, DWORD entrySize);
    // Up to room bytes into buffer; answers how many.
    DWORD Take(void* buffer, DWORD room);
    void Clear();
    bool Empty() const { return m_entries.empty(); }
    // Bytes still to be read.
    DWORD Bytes() const { return m_bytes; }
    // Bytes ever taken (so a waiter can tell whether the reader moved on).
    unsigned long long Taken() const { return m_taken; }

private:
    struct Entry {
        OwnedMalloc block;
        DWORD size;
    };

    std::deque<Entry> m_entries;
    DWORD m_bytes = 0;
    unsigned long long m_taken = 0;
};
