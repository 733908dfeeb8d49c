// References to an object its owner retires while calls still use it (a TCP
// connection, a tunnel manager, a pipe channel). The owner holds the first
// reference; every call that found the object takes one more and releases it
// when it leaves. Retire, once the object is out of reach (nobody takes a new
// reference), drops the owner's and returns when the last holder has left:
// the owner closes or deletes the object after it, exactly once.
//
// The wait is the retiring thread's, not the last releaser's: a releaser may
// be a thread of the object itself, which its destruction joins.
#pragma once

#include "common/OwnedHandle.h"

#include <atomic>

class RetireGate {
public:
    RetireGate() = default;
    RetireGate(const RetireGate&) = delete;
    RetireGate& operator=(const RetireGate&) = delete;

    void AddRef() { m_refs.fetch_add(1); }
    void ReleaseRef();
    // Drops the owner's reference (the first call only) and waits until no
    // other is held. Also from the owner's destructor after a first Retire.
    void Retire();
    // References held now: the owner's (until Retire) and the callers'.
    LONG Refs() const { return m_refs.load(); }

private:
    std::atomic<LONG> m_refs{1};
    std::atomic<bool> m_retired{false};
    // Made by Retire before it drops the owner's reference, so the release
    // that reaches 0 always finds it.
    OwnedHandle m_hUnreferenced;
};
