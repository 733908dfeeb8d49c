// Received bytes of one tunnel connection not yet read: one entry per data
// message (or cloud-storage block), read in order, a partly read entry
// keeping its place. An entry is a block in the form of TunnelRecvEntry.h
// with a lowered count, or a data message kept where the pipe's reader read
// it (CHeldMessage). Read copies straight from the entry into the caller's
// buffer.
#pragma once

#include "common/OwnedMalloc.h"
#include "pipe/ReceiveQueue.h"
#include "tunnels/TunnelRecvEntry.h"

#include <deque>

class TunnelRecvQueue {
public:
    // The entry of a message with header and size payload bytes; false
    // when it cannot be allocated (nothing is queued then).
    bool Push(const TunnelMessage& header, const void* data, DWORD size);
    // Takes an entry already built (recventry::Build) of entrySize bytes.
    bool PushEntry(OwnedMalloc entry, DWORD entrySize);
    // Keeps message, whose data bytes are [data, data + size), as it lies.
    bool PushHeld(CHeldMessage message, const BYTE* data, DWORD size);
    // Up to room bytes into buffer; answers how many.
    DWORD Take(void* buffer, DWORD room);
    void Clear();
    bool Empty() const { return m_entries.empty(); }
    // Bytes still to be read.
    DWORD Bytes() const { return m_bytes; }
    // Bytes of the pipe's segments the held entries keep from reuse (a
    // segment counted once per entry in it).
    DWORD HeldSegmentBytes() const { return m_heldSegmentBytes; }
    // Bytes ever taken (so a waiter can tell whether the reader moved on).
    unsigned long long Taken() const { return m_taken; }

private:
    struct Entry {
        OwnedMalloc block;  // a block entry, or
        DWORD size;
        CHeldMessage held;  // a held message: its next unread byte and how many are left
        const BYTE* next;
        DWORD left;
    };

    std::deque<Entry> m_entries;
    DWORD m_bytes = 0;
    DWORD m_heldSegmentBytes = 0;
    unsigned long long m_taken = 0;
};
