#include "pipe/RecordRing.h"

#include <cstring>

namespace {

DWORD Align4(DWORD n) { return (n + 3) & ~3u; }

}  // namespace

CRecordRing::CRecordRing(DWORD capacity) : m_capacity(capacity), m_mask(capacity - 1) {
    if (capacity < 4096 || (capacity & (capacity - 1)) != 0) return;
    m_memory = OwnedMalloc(capacity);
    if (!m_memory) return;
    // Every word the reader looks at must read 0 until a writer fills it.
    std::memset(m_memory.get(), 0, capacity);
    m_base = m_memory.get();
}

bool CRecordRing::TryPut(const void* data, DWORD size) {
    if (!m_base || size > MaxRecord()) return false;
    const DWORD need = Align4(kWordSize + size);
    DWORD pos, at;
    for (;;) {
        pos = m_write.load(std::memory_order_relaxed);
        const DWORD tail = m_capacity - (pos & m_mask);
        const DWORD total = need <= tail ? need : tail + need;
        // Wrapping arithmetic: the bytes from the reader's cursor to the end
        // of this reservation must fit into the ring.
        // Acquire: space the reader handed back is seen cleared.
        if (pos + total - m_read.load(std::memory_order_acquire) > m_capacity) return false;
        if (m_write.compare_exchange_weak(pos, pos + total)) {
            at = pos + (total - need);
            if (total != need) __atomic_store_n(WordAt(pos), kSkip, __ATOMIC_RELEASE);
            break;
        }
    }
    if (size) std::memcpy(m_base + (at & m_mask) + kWordSize, data, size);
    // The word last, and sequentially consistent: the reader must not see it
    // before the bytes, and the caller's wake-up test must not be read before it.
    __atomic_store_n(WordAt(at), static_cast<LONG>(size + 1), __ATOMIC_SEQ_CST);
    return true;
}

bool CRecordRing::Front(const BYTE** data, DWORD* size) {
    if (!m_base) return false;
    for (;;) {
        // Read once: a writer may put its skip word here at any moment.
        LONG word = LoadWord(m_next);
        if (word == 0) return false;
        if (word == kSkip) {
            __atomic_store_n(WordAt(m_next), 0, __ATOMIC_RELAXED);
            m_next += m_capacity - (m_next & m_mask);
            continue;
        }
        // The word's acquire load orders the bytes' reads after it.
        *size = static_cast<DWORD>(word) - 1;
        *data = m_base + (m_next & m_mask) + kWordSize;
        m_frontBytes = Align4(kWordSize + *size);
        return true;
    }
}

bool CRecordRing::NextReady() {
    DWORD pos = m_next + m_frontBytes;
    LONG word = LoadWord(pos);
    // A skip word at the end leaves the real next record at the ring's start.
    if (word == kSkip) word = LoadWord(pos + (m_capacity - (pos & m_mask)));
    return word != 0;
}

void CRecordRing::PopFront() {
    std::memset(m_base + (m_next & m_mask), 0, m_frontBytes);
    m_next += m_frontBytes;
    m_frontBytes = 0;
    // Writers learn of freed space in steps, not after every record: each
    // publication sends the cursor's cache line away from every writer.
    if (m_next - m_read.load(std::memory_order_relaxed) >= m_capacity / 8) Publish();
}

void CRecordRing::Publish() {
    // After the clearing above: a writer that sees the space sees it cleared
    // (sequentially consistent, as the wait that may follow relies on).
    m_read.store(m_next);
}
