/*
 * Turns messages into length-prefixed frames, checks incoming messages and finds frames in a byte
 * stream held in one buffer. FrameReader consumes the length word first and remembers it, so a
 * message may arrive over several rounds of Next, Space and Commit. A message as long as the whole
 * stage still fits, because its length word no longer takes up room once Space has moved the rest
 * forward.
 */
#include "pipe/PipeFraming.h"

#include <cstring>

namespace pipewire {

DWORD EncodeFrame(void* out, DWORD room, const void* message, DWORD size) {
    // Subtracts instead of adding, so a huge size cannot wrap: 4 + 0xFFFFFFFE would come out as 2
    // and pass.
    if (room < kFrameLengthSize || room - kFrameLengthSize < size) return 0;
    BYTE* p = static_cast<BYTE*>(out);
    WriteDword(p, 0, size);
    if (size) memcpy(p + kFrameLengthSize, message, size);
    return kFrameLengthSize + size;
}

bool CheckMessage(const void* msg, DWORD received, PipeMessageHeader* header) {
    *header = PipeMessageHeader();
    if (msg == nullptr || received < kMinMessageSize) return false;
    header->Length = ReadDword(msg, 0);
    header->RequestId = ReadDword(msg, 4);
    header->Status = ReadDword(msg, 8);
    // Length is the sender's word; it may never reach past what arrived.
    return header->Length >= kMinMessageSize && header->Length <= received;
}

FrameReader::Result FrameReader::Next() {
    if (!m_haveLength) {
        if (Staged() < kFrameLengthSize) return Result{kNeedBytes, 0, nullptr};
        m_length = ReadDword(m_stage, m_start);
        m_start += kFrameLengthSize;
        m_haveLength = true;
    }
    if (m_length == 0) {
        m_haveLength = false;
        return Result{kFrame, 0, nullptr};
    }
    // The length stays remembered, so Next repeats this answer until TakeStaged takes the frame
    // over.
    if (m_length > m_capacity) return Result{kOversize, m_length, nullptr};
    if (Staged() < m_length) return Result{kNeedBytes, m_length, nullptr};
    const BYTE* message = m_stage + m_start;
    m_start += m_length;
    m_haveLength = false;
    return Result{kFrame, m_length, message};
}

BYTE* FrameReader::Space(DWORD* room) {
    if (m_start > 0) {
        // Must run before the cursors change, since Staged() is computed from them; the two ranges
        // may overlap, hence memmove.
        memmove(m_stage, m_stage + m_start, Staged());
        m_end -= m_start;
        m_start = 0;
    }
    *room = m_capacity - m_end;
    return m_stage + m_end;
}

void FrameReader::Commit(DWORD n) {
    m_end += n <= m_capacity - m_end ? n : m_capacity - m_end;
}

DWORD FrameReader::TakeStaged(BYTE* out, DWORD room) {
    if (!m_haveLength) return 0;
    const DWORD n = Staged() < m_length ? Staged() : m_length;
    if (room < m_length) return 0;
    memcpy(out, m_stage + m_start, n);
    m_start += n;
    m_haveLength = false;
    return n;
}

}  // namespace pipewire
