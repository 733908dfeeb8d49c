// What a tunnel manager keeps per listener and per connection. Records are
// shared: a Read or Accept that waits keeps its record (and so its event)
// alive after a Close has taken it out of the table. Every field is guarded
// by the manager's table lock.
#pragma once

#include "common/CompletionPort.h"
#include "common/OwnedHandle.h"
#include "mvksapi.h"
#include "tunnels/TunnelMessages.h"
#include "tunnels/TunnelRecvQueue.h"

#include <deque>
#include <memory>

struct TunnelConnection {
    enum class State {
        kOpening,    // asynchronous connect, no open notification yet
        kOpen,
        kFailed,     // the open notification reported a failure
        kFarClosed,  // the far side closed; data may be left
    };

    KSHANDLE hHandle = 0;
    DWORD dwOpenId = 0;
    DWORD dwConnId = tunnelwire::kUnknownConnId;
    DWORD portId = 0;
    State state = State::kOpening;
    // An end event (4 or 8) has been queued: a close adds none.
    bool ended = false;
    // Closed by this library for a reader that stopped reading: data that
    // still comes for it is dropped.
    bool cutOff = false;
    // Out of the table (closed); waiters give up.
    bool gone = false;
    TunnelRecvQueue queue;
    // Reads waiting for data sleep on this with the table lock; woken when
    // data comes or the record goes. No kernel object: a wake and a wait on
    // an event are a wineserver round trip each, paid per message.
    CONDITION_VARIABLE dataArrived = CONDITION_VARIABLE_INIT;
    DWORD readersWaiting = 0;
    // Posted to the completion port, and let go of, when data comes or the
    // record goes (a relay that reads without a thread of its own).
    PortItem* readable = nullptr;

    bool IsOpen() const { return state == State::kOpen; }
};

struct TunnelListener {
    KSHANDLE hHandle = 0;
    DWORD portId = 0;
    bool transit = false;
    bool gone = false;
    // Accepted connections nobody has taken yet, oldest first.
    std::deque<KSHANDLE> acceptQueue;
    // Manual-reset: set while acceptQueue is not empty or the listener is gone.
    OwnedHandle hAcceptEvent;
};

using TunnelConnectionPtr = std::shared_ptr<TunnelConnection>;
using TunnelListenerPtr = std::shared_ptr<TunnelListener>;
