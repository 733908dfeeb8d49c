// Why a channel's threads end: written by whichever thread meets the cause,
// read by every wait of the channel (each under its own lock, where the wake
// that follows a write is taken under the same lock).
#pragma once

#include <atomic>

struct ChannelEnds {
    std::atomic<bool> stop{false};     // the owner is stopping the channel
    std::atomic<bool> error{false};    // the connection broke
    std::atomic<bool> aborted{false};  // nothing more is delivered

    bool Any() const { return stop.load() || error.load() || aborted.load(); }
};
