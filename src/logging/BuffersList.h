// FIFO of byte records stored back to back in recycled fixed-size blocks;
// a refill thread keeps the pool of spare blocks supplied.
#pragma once

#include "common/Locks.h"
#include "common/OwnedMalloc.h"
#include "common/Thread.h"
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
    // Removes the front record's unread bytes (all of them unless ReadPart
    // took some) straight into dst when they fit room bytes, with no staging
    // copy; otherwise leaves the record. *size gets their count either way,
    // 0 when the list is empty.
    BOOL PopTo(void* dst, DWORD room, DWORD* size);
    // Next at most max unread bytes of the front record; the record leaves when fully read.
    const BYTE* ReadPart(DWORD max, DWORD* size);
    DWORD FrontSize();
    void ReplaceFront(const void* data, DWORD size);
    void Clear(BOOL freeBlocks);
    BOOL IsEmpty();
    // Spare blocks in the pool right now (diagnostics and tests).
    DWORD SpareBlockCount();

private:
    // A block is a link followed by m_cbBlock bytes of record storage.
    struct Block {
        Block* next;
        BYTE* bytes() { return reinterpret_cast<BYTE*>(this + 1); }
    };
    struct BlockChain {
        Block* head = nullptr;
        Block* tail = nullptr;
        DWORD count = 0;
        void PushBack(Block* b);
        Block* PopFront();
    };
    // Where the front record lies: block and offset of its first byte, and its length.
    struct FrontRecord {
        Block* block;
        DWORD offset;
        DWORD length;
    };

    Block* AllocBlock();
    void FreeAll();
    BOOL IsEmptyLocked() const;
    void ReleaseEmptyBlock();
    DWORD EnsurePool(DWORD needed);
    void NextWriteBlock();
    bool LocateFront(FrontRecord* rec);
    void DropFront(const FrontRecord& rec);
    static bool Grow(OwnedMalloc* buffer, DWORD* capacity, DWORD needed);
    static unsigned __stdcall RefillThread(void* self);
    void RefillLoop();

    DWORD m_cbBlock;
    DWORD m_nSpareTarget;
    BlockChain m_dataBlocks;   // oldest first
    BlockChain m_spareBlocks;  // the pool
    // Nobody outside sees this lock, so a (recursive) critical section
    // serves where a Win32 mutex would cost a kernel call per operation.
    CriticalSection m_cs;
    DWORD m_dwReadOffset = 0;   // front record's length field, in the first data block
    DWORD m_dwPartOffset = 0;   // bytes of the front record handed out by ReadPart
    DWORD m_dwWriteOffset = 0;  // next record, in the last data block
    BOOL m_bRefill;
    BOOL m_bRefillSignalled = FALSE;  // m_hRefillEvent is set and not yet taken
    OwnedThread m_hRefillThread;
    OwnedHandle m_hRefillEvent;
    OwnedHandle m_hStopEvent;
    OwnedMalloc m_pWhole;
    DWORD m_cbWhole = 0;
    OwnedMalloc m_pPart;
    DWORD m_cbPart = 0;
};
