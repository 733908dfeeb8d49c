// Received bytes of one tunnel connection not yet read: one entry per data
// message (or cloud-storage block), read in order, a partly read entry keeping
// its place. Read copies straight from the entry into the caller's buffer.
#pragma once

#include "common/OwnedMalloc.h"

#include <deque>

class TunnelRecvQueue {
public:
    // false when the entry cannot be allocated (nothing is queued then).
    bool Push(const void* data, DWORD size);
    // Takes a block already filled; its first size bytes are the data.
    bool PushBlock(OwnedMalloc block, DWORD size);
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
        OwnedMalloc data;
        DWORD size;
        DWORD offset;  // next unread byte
    };

    std::deque<Entry> m_entries;
    DWORD m_bytes = 0;
    unsigned long long m_taken = 0;
};
