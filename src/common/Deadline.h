// A time limit set once and asked what is left of it, for loops that wait,
// wake early and wait again: every wait of the loop comes out of the one
// limit, so a peer that wakes the loop often cannot stretch it.
#pragma once

#include "common/WindowsLean.h"

class Deadline {
public:
    // INFINITE never runs out.
    explicit Deadline(DWORD limitMs) : m_limitMs(limitMs), m_start(GetTickCount()) {}

    DWORD LimitMs() const { return m_limitMs; }
    // Since it was set; GetTickCount's wrap cancels out in the difference.
    DWORD SpentMs() const { return GetTickCount() - m_start; }
    // For the next wait: INFINITE without a limit, 0 once it has passed.
    DWORD LeftMs() const {
        if (m_limitMs == INFINITE) return INFINITE;
        const DWORD spent = SpentMs();
        return spent >= m_limitMs ? 0 : m_limitMs - spent;
    }
    bool Passed() const { return LeftMs() == 0; }

private:
    DWORD m_limitMs;
    DWORD m_start;
};
