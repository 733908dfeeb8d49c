// FIFO of byte records stored back to back in recycled fixed-size blocks;
// a refill thread keeps the pool of spare blocks supplied.
#pragma once

#include "pipe/valtlib.h"

#include <cstdint>

class CBuffersList {
public:
    static constexpr DWORD kDefaultBlockSize = 32767;
    static constexpr DWORD kDefaultSpareBlocks = 3;

    // Throws valtlib::CValtException* (module "BuffersList") on failure.
    CBuffersList(DWORD blockSize = kDefaultBlockSize, BOOL refill = TRUE, DWORD spareCount = kDefaultSpareBlocks);
    virtual ~CBuffersList();
    CBuffersList(const CBuffersList&) = delete;
    CBuffersList& operator=(const CBuffersList&) = delete;

    // Appends a copy; throws on allocation failure and then leaves the list unchanged.
    void Push(DWORD size, const void* data);
    // Front record (whole), valid until the next Pop/ReadPart; null when empty.
    const BYTE* Pop(DWORD* size, BOOL remove);
    // Next at most max unread bytes of the front record; the record leaves when fully read.
    const BYTE* ReadPart(DWORD max, DWORD* size);
    DWORD FrontSize();
    void ReplaceFront(const void* data, DWORD size);
    void Clear(BOOL freeBlocks);
    BOOL IsEmpty();

private:
    struct Impl;
    Impl* m_impl;
};
