/*
 * Keeps a count of queued bytes under one lock and mirrors it in two manual-reset events, each
 * paired with a flag so that SetEvent or ResetEvent is called only when the state flips.
 */
#include "pipe/SendBudget.h"

#include <algorithm>

CSendBudget::CSendBudget(DWORD limit) : m_limit(limit) {
    // Both start set, matching an empty queue.
    m_hRoom.reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    m_hDrained.reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
}

void CSendBudget::Add(DWORD bytes) {
    CsGuard guard(m_cs);
    m_cbQueued += bytes;
    if (m_bDrainedSet && m_nDrainWatchers) {
        m_bDrainedSet = false;
        ResetEvent(m_hDrained.get());
    }
    // With a limit of 100, going from 60 to 100 closes the room; Take must bring it to 99 to
    // reopen it.
    if (m_bRoomSet && m_cbQueued >= m_limit) {
        m_bRoomSet = false;
        ResetEvent(m_hRoom.get());
    }
}

void CSendBudget::Take(DWORD bytes) {
    CsGuard guard(m_cs);
    // Clamped, so taking more than is queued leaves 0 instead of wrapping.
    m_cbQueued -= std::min(bytes, m_cbQueued);
    if (!m_bRoomSet && m_cbQueued < m_limit) {
        m_bRoomSet = true;
        SetEvent(m_hRoom.get());
    }
    if (!m_bDrainedSet && m_cbQueued == 0 && m_nDrainWatchers) {
        m_bDrainedSet = true;
        SetEvent(m_hDrained.get());
    }
}

HANDLE CSendBudget::WatchDrained() {
    CsGuard guard(m_cs);
    ++m_nDrainWatchers;
    // Nobody kept it up to date meanwhile.
    const bool drained = m_cbQueued == 0;
    if (drained != m_bDrainedSet) {
        m_bDrainedSet = drained;
        if (drained)
            SetEvent(m_hDrained.get());
        else
            ResetEvent(m_hDrained.get());
    }
    return m_hDrained.get();
}

void CSendBudget::UnwatchDrained() {
    CsGuard guard(m_cs);
    if (m_nDrainWatchers) --m_nDrainWatchers;
}

bool CSendBudget::HasRoom() {
    CsGuard guard(m_cs);
    return m_bRoomSet;
}

DWORD CSendBudget::Queued() {
    CsGuard guard(m_cs);
    return m_cbQueued;
}
