/*
 * Keeps a queue of records packed into fixed-size blocks, each record a DWORD length followed by
 * its bytes, which may run over several blocks while the length never does. Push first makes sure
 * the spare pool holds enough blocks, then writes; Pop, PopTo and ReadPart find the oldest record
 * with LocateFront, copy it out and let DropFront move used-up blocks back to the pool. An
 * optional thread refills the pool when it runs low. m_cs guards both chains and the offsets;
 * LocateFront, DropFront and EnsurePool expect it held.
 */
#include "logging/BuffersList.h"

#include "logging/BlockAllocator.h"

#include <algorithm>
#include <cstring>

namespace {

const wchar_t kModule[] = L"BuffersList";
const DWORD kSpinCount = 4000;  // a waiter spins before it blocks in the kernel

[[noreturn]] void Throw(DWORD code, unsigned line) {
    throw new valtlib::CValtException(code, kModule, line);
}

}  // namespace

void CBuffersList::BlockChain::PushBack(Block* b) {
    b->next = nullptr;
    if (tail)
        tail->next = b;
    else
        head = b;
    tail = b;
    ++count;
}

CBuffersList::Block* CBuffersList::BlockChain::PopFront() {
    Block* b = head;
    if (!b) return nullptr;
    head = b->next;
    // Without this, PushBack would link the next block behind one that has left the chain.
    if (!head) tail = nullptr;
    --count;
    b->next = nullptr;
    return b;
}

CBuffersList::CBuffersList(DWORD blockSize, BOOL refill, DWORD spareCount)
    : m_cbBlock(blockSize), m_nSpareTarget(spareCount), m_bRefill(refill ? TRUE : FALSE) {
    SetCriticalSectionSpinCount(m_cs.get(), kSpinCount);
    // A block must at least hold one length field.
    if (blockSize < sizeof(DWORD)) Throw(ERROR_INVALID_PARAMETER, __LINE__);

    m_pWhole = OwnedMalloc(m_cbBlock);
    m_pPart = OwnedMalloc(m_cbBlock);
    if (!m_pWhole || !m_pPart) {
        FreeAll();
        Throw(ERROR_NOT_ENOUGH_MEMORY, __LINE__);
    }
    m_cbWhole = m_cbPart = m_cbBlock;

    for (DWORD i = 0; i < m_nSpareTarget; ++i) {
        Block* b = AllocBlock();
        if (!b) {
            // A constructor that throws gets no destructor call, so the blocks made so far are
            // freed here.
            FreeAll();
            Throw(ERROR_NOT_ENOUGH_MEMORY, __LINE__);
        }
        m_spareBlocks.PushBack(b);
    }

    if (m_bRefill) {
        m_hRefillEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        m_hStopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // Read at once, before another call can replace it; if both events exist, StartThread's
        // result takes its place.
        DWORD code = GetLastError();
        if (m_hRefillEvent && m_hStopEvent)
            code = StartThread(&CBuffersList::RefillThread, this, kThreadSmallStack, &m_hRefillThread);
        if (!m_hRefillThread) {
            FreeAll();
            Throw(code ? code : ERROR_NOT_ENOUGH_MEMORY, __LINE__);
        }
    }
}

CBuffersList::~CBuffersList() {
    if (m_hRefillThread) {
        SetEvent(m_hStopEvent.get());
        // Joined before m_cs is taken: the refill thread may need that lock to finish, and it must
        // not add blocks once FreeAll has run.
        m_hRefillThread.Join();
    }
    CsGuard guard(m_cs);
    FreeAll();
}

CBuffersList::Block* CBuffersList::AllocBlock() {
    void* p = blockalloc::Allocate(sizeof(Block) + static_cast<std::size_t>(m_cbBlock));
    if (!p) return nullptr;
    Block* b = static_cast<Block*>(p);
    b->next = nullptr;
    return b;
}

void CBuffersList::FreeAll() {
    while (Block* b = m_dataBlocks.PopFront()) blockalloc::Free(b);
    while (Block* b = m_spareBlocks.PopFront()) blockalloc::Free(b);
    m_pWhole.reset();
    m_pPart.reset();
    m_cbWhole = m_cbPart = 0;
    m_dwReadOffset = m_dwWriteOffset = m_dwPartOffset = 0;
}

BOOL CBuffersList::IsEmptyLocked() const {
    if (!m_dataBlocks.head) return TRUE;
    // Equal offsets mean empty only within one block: reading at 20 in the first block and writing
    // at 20 in the second leaves data between them.
    return (m_dataBlocks.head == m_dataBlocks.tail && m_dwReadOffset == m_dwWriteOffset) ? TRUE : FALSE;
}

// An empty list keeps no data block.
void CBuffersList::ReleaseEmptyBlock() {
    while (Block* b = m_dataBlocks.PopFront()) m_spareBlocks.PushBack(b);
    m_dwReadOffset = m_dwWriteOffset = m_dwPartOffset = 0;
}

// Makes sure the pool holds `needed` blocks, so that a push cannot fail half-way.
DWORD CBuffersList::EnsurePool(DWORD needed) {
    DWORD want = needed;
    // An empty pool is filled to the target in one go: with a target of 8, a push that needs 1
    // block allocates 8, but none if one was still spare.
    if (m_spareBlocks.count == 0 && want < m_nSpareTarget) want = m_nSpareTarget;
    while (m_spareBlocks.count < want) {
        Block* b = AllocBlock();
        if (!b) return ERROR_NOT_ENOUGH_MEMORY;
        m_spareBlocks.PushBack(b);
    }
    return ERROR_SUCCESS;
}

void CBuffersList::NextWriteBlock() {
    // The count before the take shows whether the pool falls below its target: at a target of 8, a
    // pool of 8 drops to 7 and signals, one of 9 does not.
    DWORD poolBefore = m_spareBlocks.count;
    Block* b = m_spareBlocks.PopFront();  // EnsurePool made sure there is one
    m_dataBlocks.PushBack(b);
    m_dwWriteOffset = 0;
    // Signal only when the event is not already set: each SetEvent is a kernel call.
    if (m_bRefill && poolBefore < m_nSpareTarget + 1 && !m_bRefillSignalled) {
        m_bRefillSignalled = TRUE;
        SetEvent(m_hRefillEvent.get());
    }
}

void CBuffersList::Push(DWORD size, const void* data) {
    if (size && !data) Throw(ERROR_INVALID_PARAMETER, __LINE__);
    CsGuard guard(m_cs);

    // Count the blocks the record needs before touching anything.
    unsigned long long need = 0;
    // A dry run of the writes below. With 64-byte blocks and the offset at 62, the 2 bytes left
    // cannot hold a length, so one block is taken and 60 bytes follow the length; of a 130-byte
    // record the other 70 need (70 + 63) / 64 = 2 more, 3 in all.
    DWORD write = m_dwWriteOffset;
    if (!m_dataBlocks.tail || m_cbBlock - write < sizeof(DWORD)) {
        need = 1;
        write = 0;
    }
    write += sizeof(DWORD);
    DWORD room = m_cbBlock - write;
    if (size > room) need += (static_cast<unsigned long long>(size - room) + m_cbBlock - 1) / m_cbBlock;
    if (need > 0xFFFFFFFFull) Throw(ERROR_NOT_ENOUGH_MEMORY, __LINE__);
    DWORD code = EnsurePool(static_cast<DWORD>(need));
    if (code) Throw(code, __LINE__);

    if (!m_dataBlocks.tail || m_cbBlock - m_dwWriteOffset < sizeof(DWORD)) NextWriteBlock();
    std::memcpy(m_dataBlocks.tail->bytes() + m_dwWriteOffset, &size, sizeof(DWORD));
    m_dwWriteOffset += sizeof(DWORD);

    const BYTE* src = static_cast<const BYTE*>(data);
    DWORD rest = size;
    // A record that exactly fills the block takes no new one; the next Push finds no space for a
    // length and takes it then.
    while (rest > m_cbBlock - m_dwWriteOffset) {
        DWORD chunk = m_cbBlock - m_dwWriteOffset;
        std::memcpy(m_dataBlocks.tail->bytes() + m_dwWriteOffset, src, chunk);
        src += chunk;
        rest -= chunk;
        NextWriteBlock();
    }
    if (rest) std::memcpy(m_dataBlocks.tail->bytes() + m_dwWriteOffset, src, rest);
    m_dwWriteOffset += rest;
}

bool CBuffersList::LocateFront(FrontRecord* rec) {
    if (IsEmptyLocked()) return false;
    Block* b = m_dataBlocks.head;
    DWORD off = m_dwReadOffset;
    // Push leaves a tail of under four bytes unused, so the length is then in the next block.
    if (m_cbBlock - off < sizeof(DWORD)) {
        b = b->next;
        off = 0;
        if (!b) return false;
    }
    DWORD length;
    std::memcpy(&length, b->bytes() + off, sizeof(DWORD));
    rec->block = b;
    rec->offset = off + sizeof(DWORD);
    rec->length = length;
    return true;
}

namespace {

// Moves a position `n` record bytes on, across block ends.
template <typename Block>
void Advance(Block*& b, DWORD& off, DWORD cbBlock, DWORD n) {
    // The step to the next block is put off until a byte in it is needed, as there may be none:
    // from offset 60 of 64, 4 bytes end at 64 in the same block, and 5 end at offset 1 of the
    // next.
    while (n > 0) {
        if (off == cbBlock) {
            b = b->next;
            off = 0;
        }
        DWORD step = std::min(n, cbBlock - off);
        off += step;
        n -= step;
    }
}

// Visits `count` bytes of a record from byte `from` on, one contiguous run at a time.
template <typename Block, typename Fn>
void WalkRecord(Block* b, DWORD off, DWORD cbBlock, DWORD from, DWORD count, Fn fn) {
    // With from at 0, 100 bytes starting at offset 60 of a 64-byte block are visited as runs of 4,
    // 64 and 32.
    Advance(b, off, cbBlock, from);
    while (count > 0) {
        if (off == cbBlock) {
            b = b->next;
            off = 0;
        }
        DWORD chunk = std::min(count, cbBlock - off);
        fn(b->bytes() + off, chunk);
        off += chunk;
        count -= chunk;
    }
}

}  // namespace

void CBuffersList::DropFront(const FrontRecord& rec) {
    Block* end = rec.block;
    DWORD off = rec.offset;
    Advance(end, off, m_cbBlock, rec.length);
    // The next length field never straddles blocks.
    if (m_cbBlock - off < sizeof(DWORD)) {
        // Null when the record ended in the last block; the loop below then recycles every block.
        end = end->next;
        off = 0;
    }
    while (m_dataBlocks.head && m_dataBlocks.head != end) m_spareBlocks.PushBack(m_dataBlocks.PopFront());
    m_dwReadOffset = off;
    m_dwPartOffset = 0;
    if (!m_dataBlocks.head || IsEmptyLocked()) ReleaseEmptyBlock();
}

bool CBuffersList::Grow(OwnedMalloc* buffer, DWORD* capacity, DWORD needed) {
    if (*buffer && needed <= *capacity) return true;
    if (!buffer->Resize(needed)) return false;
    *capacity = needed ? needed : 1;
    return true;
}

// Null means no record or no memory; a record of length 0 returns the buffer with size 0. The copy
// starts at byte 0 even if ReadPart has taken some of the record, and the next Pop may overwrite
// or move the buffer.
const BYTE* CBuffersList::Pop(DWORD* size, BOOL remove) {
    if (size) *size = 0;
    CsGuard guard(m_cs);
    FrontRecord rec;
    if (!LocateFront(&rec)) {
        ReleaseEmptyBlock();
        return nullptr;
    }
    if (!Grow(&m_pWhole, &m_cbWhole, rec.length)) return nullptr;
    BYTE* dst = m_pWhole.get();
    WalkRecord(rec.block, rec.offset, m_cbBlock, 0, rec.length, [&dst](BYTE* p, DWORD n) {
        std::memcpy(dst, p, n);
        dst += n;
    });
    if (size) *size = rec.length;
    if (remove) DropFront(rec);
    return m_pWhole.get();
}

BOOL CBuffersList::PopTo(void* dst, DWORD room, DWORD* size) {
    *size = 0;
    CsGuard guard(m_cs);
    FrontRecord rec;
    if (!LocateFront(&rec)) {
        ReleaseEmptyBlock();
        return FALSE;
    }
    const DWORD from = std::min(m_dwPartOffset, rec.length);
    *size = rec.length - from;
    // The record stays, and size tells the room it needs: with 30 of 100 bytes already read and
    // room for 50, size is 70. FALSE with size 0 means the list is empty.
    if (*size > room) return FALSE;
    BYTE* out = static_cast<BYTE*>(dst);
    WalkRecord(rec.block, rec.offset, m_cbBlock, from, *size, [&out](BYTE* p, DWORD n) {
        std::memcpy(out, p, n);
        out += n;
    });
    DropFront(rec);
    return TRUE;
}

const BYTE* CBuffersList::ReadPart(DWORD max, DWORD* size) {
    if (size) *size = 0;
    if (max == 0) return nullptr;
    CsGuard guard(m_cs);
    FrontRecord rec;
    if (!LocateFront(&rec)) {
        ReleaseEmptyBlock();
        return nullptr;
    }
    DWORD from = std::min(m_dwPartOffset, rec.length);
    DWORD n = std::min(max, rec.length - from);
    if (!Grow(&m_pPart, &m_cbPart, n)) return nullptr;
    BYTE* dst = m_pPart.get();
    WalkRecord(rec.block, rec.offset, m_cbBlock, from, n, [&dst](BYTE* p, DWORD c) {
        std::memcpy(dst, p, c);
        dst += c;
    });
    // A record of 100 bytes read 40 at a time gives 40, 40 and 20, and the last read drops it.
    if (from + n >= rec.length)
        DropFront(rec);
    else
        m_dwPartOffset = from + n;
    if (size) *size = n;
    return m_pPart.get();
}

DWORD CBuffersList::FrontSize() {
    CsGuard guard(m_cs);
    FrontRecord rec;
    if (!LocateFront(&rec)) return 0;
    return rec.length - std::min(m_dwPartOffset, rec.length);
}

void CBuffersList::ReplaceFront(const void* data, DWORD size) {
    if (size && !data) return;
    CsGuard guard(m_cs);
    FrontRecord rec;
    // The bytes are overwritten in place, so data of another length cannot be taken and is
    // ignored.
    if (!LocateFront(&rec) || rec.length != size) return;
    const BYTE* src = static_cast<const BYTE*>(data);
    WalkRecord(rec.block, rec.offset, m_cbBlock, 0, size, [&src](BYTE* p, DWORD n) {
        std::memcpy(p, src, n);
        src += n;
    });
}

void CBuffersList::Clear(BOOL freeBlocks) {
    CsGuard guard(m_cs);
    while (Block* b = m_dataBlocks.PopFront()) {
        if (freeBlocks)
            blockalloc::Free(b);
        else
            m_spareBlocks.PushBack(b);
    }
    m_dwReadOffset = m_dwWriteOffset = m_dwPartOffset = 0;
}

BOOL CBuffersList::IsEmpty() {
    CsGuard guard(m_cs);
    return IsEmptyLocked();
}

DWORD CBuffersList::SpareBlockCount() {
    CsGuard guard(m_cs);
    return m_spareBlocks.count;
}

unsigned __stdcall CBuffersList::RefillThread(void* self) {
    static_cast<CBuffersList*>(self)->RefillLoop();
    return 0;
}

void CBuffersList::RefillLoop() {
    HANDLE waits[2] = {m_hRefillEvent.get(), m_hStopEvent.get()};
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0) return;
        // With both events set the wait reports the refill event, so the stop event is looked at
        // separately.
        if (WaitForSingleObject(m_hStopEvent.get(), 0) == WAIT_OBJECT_0) return;
        {
            CsGuard guard(m_cs);
            // Event and flag change together under m_cs, as in NextWriteBlock; a flag left set
            // with the event reset would stop all further signals.
            ResetEvent(m_hRefillEvent.get());
            m_bRefillSignalled = FALSE;
        }
        // A round adds up to the whole target whatever the pool holds, so 7 spare blocks at a
        // target of 8 can become 15.
        for (DWORD i = 0; i < m_nSpareTarget; ++i) {
            Block* b = AllocBlock();  // outside the lock
            // Out of memory: keep what we have; the next low-pool signal tries again,
            // and a producer that finds the pool empty allocates for itself.
            if (!b) break;
            CsGuard guard(m_cs);
            m_spareBlocks.PushBack(b);
        }
        Sleep(0);
    }
}
