// Told by a transit relay that ended itself (a write that could not complete
// closed both its sides), so that its owner lets go of it at once instead of
// keeping an inert relay until shutdown.
#pragma once

class CTransmitterConnection;

class IRelayEndListener {
public:
    // On one of the relay's own threads, after both sides were closed: the
    // relay must not be destroyed on this thread (its destruction joins it).
    virtual void OnRelayEnded(CTransmitterConnection* relay) = 0;

protected:
    ~IRelayEndListener() = default;
};
