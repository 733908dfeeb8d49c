#include "pipe/OutgoingFrames.h"

#include "pipe/PipeFraming.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

// A block the writer had to grow past this is given back once written, not
// kept for the next batch.
const DWORD kKeptBlockBytes = 1024 * 1024;
const DWORD kFirstBlockBytes = 64 * 1024;

}  // namespace

DWORD COutgoingFrames::Batch::RecordBytes(size_t first, size_t last) const {
    const DWORD start = first == 0 ? 0 : ends[first - 1];
    return ends[last] - start - static_cast<DWORD>(last - first + 1) * pipewire::kFrameLengthSize;
}

bool COutgoingFrames::Append(const void* head, DWORD headSize, const void* body, DWORD bodySize) {
    if (bodySize > 0xFFFFFFFFu - pipewire::kFrameLengthSize || headSize > 0xFFFFFFFFu - pipewire::kFrameLengthSize - bodySize)
        return false;
    const DWORD frame = pipewire::kFrameLengthSize + headSize + bodySize;
    CsGuard guard(m_cs);
    if (m_bClosed) return false;
    Batch& b = m_fill;
    if (frame > 0xFFFFFFFFu - b.size) return false;
    const DWORD needed = b.size + frame;
    if (needed > b.capacity) {
        const DWORD doubled = b.capacity > 0x7FFFFFFFu ? 0xFFFFFFFFu : 2 * b.capacity;
        const DWORD grown = std::max({needed, doubled, kFirstBlockBytes});
        if (!b.bytes.Resize(grown)) return false;
        b.capacity = grown;
    }
    try {
        b.ends.push_back(needed);
    } catch (const std::bad_alloc&) {
        return false;
    }
    BYTE* at = b.bytes.get() + b.size;
    pipewire::WriteDword(at, 0, headSize + bodySize);
    if (headSize) memcpy(at + pipewire::kFrameLengthSize, head, headSize);
    if (bodySize) memcpy(at + pipewire::kFrameLengthSize + headSize, body, bodySize);
    b.size = needed;
    if (m_bWriterSleeping) {
        m_bWriterSleeping = false;
        WakeConditionVariable(&m_cvQueued);
    }
    return true;
}

bool COutgoingFrames::Take(Batch* batch) {
    batch->size = 0;
    batch->ends.clear();
    if (batch->capacity > kKeptBlockBytes) {
        batch->bytes.reset();
        batch->capacity = 0;
        std::vector<DWORD>().swap(batch->ends);
    }
    CsGuard guard(m_cs);
    while (m_fill.size == 0 && !m_bClosed) {
        m_bWriterSleeping = true;
        SleepConditionVariableCS(&m_cvQueued, m_cs.get(), INFINITE);
        m_bWriterSleeping = false;
    }
    if (m_bClosed) return false;
    std::swap(*batch, m_fill);
    return true;
}

DWORD COutgoingFrames::Close() {
    CsGuard guard(m_cs);
    m_bClosed = true;
    const DWORD dropped = m_fill.ends.empty() ? 0 : m_fill.RecordBytes(0, m_fill.ends.size() - 1);
    m_fill.size = 0;
    m_fill.ends.clear();
    WakeConditionVariable(&m_cvQueued);
    return dropped;
}
