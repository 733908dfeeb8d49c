#include "common/RetireGate.h"

void RetireGate::ReleaseRef() {
    // Only Retire lets the count reach 0, and it made the event before it
    // dropped the owner's reference: the decrement orders the two.
    if (m_refs.fetch_sub(1) == 1) SetEvent(m_hUnreferenced.get());
}

void RetireGate::Retire() {
    if (m_retired.exchange(true)) {
        // Retired before: the owner's reference is gone already.
        if (m_refs.load() != 0) WaitForSingleObject(m_hUnreferenced.get(), INFINITE);
        return;
    }
    // With the owner's the only reference left, no event is needed.
    LONG owners = 1;
    if (m_refs.compare_exchange_strong(owners, 0)) return;
    while (!m_hUnreferenced) {
        m_hUnreferenced.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!m_hUnreferenced) Sleep(10);  // the last holder could not tell us without it
    }
    if (m_refs.fetch_sub(1) != 1) WaitForSingleObject(m_hUnreferenced.get(), INFINITE);
}
