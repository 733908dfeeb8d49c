#include "pipe/DeliveryBatch.h"

#include <algorithm>

void CDeliveryBatch::Refill() {
    if (m_count != 0) return;
    m_head = 0;
    m_count = m_queue.TakeFront(m_messages, kMaxMessages, kMaxBytes, &m_frontTaken);
}

const BYTE* CDeliveryBatch::Front(DWORD* length, DWORD* taken) const {
    *length = 0;
    *taken = 0;
    if (m_count == 0) return nullptr;
    const CReceiveQueue::Message& m = m_messages[m_head];
    *length = m.length;
    *taken = m_frontTaken;
    return CReceiveQueue::BytesOf(m);
}

DWORD CDeliveryBatch::FrontSize() const { return m_count ? m_messages[m_head].length - m_frontTaken : 0; }

void CDeliveryBatch::Consume(DWORD n) {
    if (m_count == 0) return;
    m_frontTaken += std::min(n, m_messages[m_head].length - m_frontTaken);
    if (m_frontTaken == m_messages[m_head].length) PopFront();
}

void CDeliveryBatch::PopFront() {
    if (m_count == 0) return;
    CReceiveQueue::Segment* segment = m_messages[m_head].segment;
    m_messages[m_head] = CReceiveQueue::Message{};
    ++m_head;
    --m_count;
    m_frontTaken = 0;
    if (segment != m_takenSegment) {
        ReleaseTaken();
        m_takenSegment = segment;
    }
    ++m_nTaken;
    if (m_count == 0) ReleaseTaken();
}

bool CDeliveryBatch::PopFrontHeld(CHeldMessage* out) {
    out->Reset();
    if (m_count == 0) return false;
    CReceiveQueue::Hold(m_messages[m_head], m_frontTaken, out);
    m_messages[m_head] = CReceiveQueue::Message{};
    ++m_head;
    --m_count;
    m_frontTaken = 0;
    if (m_count == 0) ReleaseTaken();
    return true;
}

void CDeliveryBatch::ReleaseTaken() {
    if (m_takenSegment) m_queue.Release(m_takenSegment, m_nTaken);
    m_takenSegment = nullptr;
    m_nTaken = 0;
}

void CDeliveryBatch::Clear() {
    while (m_count > 0) PopFront();
}
