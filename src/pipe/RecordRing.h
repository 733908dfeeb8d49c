// A bounded queue of byte records that any number of threads fill without a
// lock and one thread (the reader) empties, in the order the records were
// reserved. A thread's records therefore come out in the order it put them.
//
// A record is a 4-byte word, then its bytes, at a 4-byte aligned position.
// A writer reserves its bytes by moving the reservation cursor with one
// compare-exchange, copies the record in and writes the word last
// (size + 1); the reader takes a record once its word is not 0. The reader
// clears what it frees, so a word it has not seen written reads 0. A record
// never wraps: a writer covers the too-short end of the ring with a skip word
// and starts at the beginning.
#pragma once

#include "common/OwnedMalloc.h"

#include <atomic>

class CRecordRing {
public:
    // capacity: bytes, a power of two (at least 4 KiB). valid() tells
    // whether the memory could be had.
    explicit CRecordRing(DWORD capacity);
    CRecordRing(const CRecordRing&) = delete;
    CRecordRing& operator=(const CRecordRing&) = delete;

    bool valid() const { return m_base != nullptr; }
    // A larger record never fits; it must go elsewhere.
    DWORD MaxRecord() const { return m_capacity / 4 - kWordSize; }

    // Writers, any thread. Copies the record in; false when it does not fit now.
    bool TryPut(const void* data, DWORD size);

    // The reader, one thread.
    // The oldest record once it is written in full; false when it is not, or
    // there is none. Its bytes stay put until PopFront.
    bool Front(const BYTE** data, DWORD* size);
    // Frees the record Front answered.
    void PopFront();
    // Whether the record after the front one is written already (the front
    // must have been answered by Front).
    bool NextReady();
    // Where the reservation cursor stands now: every record reserved so far
    // lies before it.
    DWORD ReservedEnd() const { return m_write.load(); }
    // Whether the reader has freed every record reserved before end.
    bool FreedUpTo(DWORD end) const { return static_cast<LONG>(m_next - end) >= 0; }
    // Hands the space of freed records back to the writers. The reader does
    // it now and then on its own; it calls this before it waits.
    void Publish();

private:
    static const DWORD kWordSize = 4;
    static const LONG kSkip = -1;  // the rest of the ring up to its end is empty

    // A record's word lies in the ring's plain bytes, so it is read and
    // written through the compiler's atomic built-ins (std::atomic_ref would
    // need C++20).
    LONG* WordAt(DWORD pos) const { return reinterpret_cast<LONG*>(m_base + (pos & m_mask)); }
    LONG LoadWord(DWORD pos) const { return __atomic_load_n(WordAt(pos), __ATOMIC_ACQUIRE); }

    // Read-only after construction; read by every writer.
    OwnedMalloc m_memory;
    BYTE* m_base = nullptr;
    DWORD m_capacity;
    DWORD m_mask;
    // Each cursor on a cache line of its own: writers contend for the
    // reservation cursor only, and the reader's own state stays on its core.
    char m_padWrite[64];
    std::atomic<DWORD> m_write{0};  // reservation cursor, bytes
    char m_padRead[64];
    std::atomic<DWORD> m_read{0};  // writers may reuse the ring up to here plus the capacity
    char m_padReader[64];
    DWORD m_next = 0;        // the reader's front record
    DWORD m_frontBytes = 0;  // its word, bytes and alignment
    char m_padEnd[64];
};
