/*
 * Counts up until inUse leaves a value free: a counter at 0 first offers 0x01000001.
 */
#include "connmgr/TcpHandles.h"

KSHANDLE NextTcpHandle(uint64_t* counter, const std::function<bool(KSHANDLE)>& inUse) {
    for (;;) {
        ++*counter;
        KSHANDLE handle = static_cast<KSHANDLE>(*counter & 0xFFFFFFFFu) | TCP_HANDLE_FLAG;
        if (!inUse(handle)) return handle;
    }
}
