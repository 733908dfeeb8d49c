#include "tunnels/TunnelHandles.h"

#include "common/Locks.h"

#include <set>

namespace {

const uint64_t kValueMask = 0x007FFFFFu;

struct HandleSpace {
    SRWLOCK lock = SRWLOCK_INIT;
    uint64_t counter = 0;
    std::set<KSHANDLE> held;
};

HandleSpace& Space() {
    static HandleSpace space;
    return space;
}

}  // namespace

KSHANDLE NextTunnelHandle(uint64_t* counter, const std::function<bool(KSHANDLE)>& inUse) {
    // At most every value once, then any (all 2^23 held cannot happen: memory ends first).
    for (uint64_t tries = 0; tries <= kValueMask; ++tries) {
        ++*counter;
        const KSHANDLE handle = static_cast<KSHANDLE>(*counter & kValueMask) | TUNNEL_HANDLE_FLAG;
        if (!inUse(handle)) return handle;
    }
    return static_cast<KSHANDLE>(*counter & kValueMask) | TUNNEL_HANDLE_FLAG;
}

KSHANDLE NewTunnelHandle() {
    HandleSpace& s = Space();
    SrwExclusiveGuard guard(&s.lock);
    KSHANDLE handle = NextTunnelHandle(&s.counter, [&s](KSHANDLE h) { return s.held.count(h) != 0; });
    try {
        s.held.insert(handle);
    } catch (...) {
        // Unregistered, the value may come again after a wrap: no worse than
        // an allocation failure elsewhere.
    }
    return handle;
}

void ReleaseTunnelHandle(KSHANDLE handle) {
    HandleSpace& s = Space();
    SrwExclusiveGuard guard(&s.lock);
    s.held.erase(handle);
}

size_t TunnelHandlesHeld() {
    HandleSpace& s = Space();
    SrwSharedGuard guard(&s.lock);
    return s.held.size();
}
