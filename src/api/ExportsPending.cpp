// Exports whose subsystems are not built yet: they pass the frame and answer
// ERROR_CALL_NOT_IMPLEMENTED.
#include "api/CallFrame.h"
#include "mvksapi.h"

namespace {

// Returns FALSE so that an export can set the code and give its result in one expression.
BOOL NotImplemented() {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

}  // namespace

extern "C" BOOL WINAPI KsSetBandwidthLimit(DWORD, DWORD) {
    CallFrame frame;
    // A refused frame keeps its own ERROR_DLL_INIT_FAILED; only a call that got in reports
    // ERROR_CALL_NOT_IMPLEMENTED.
    return frame.Entered() ? NotImplemented() : FALSE;
}

extern "C" BOOL WINAPI KsSetBandwidthLimitPerSession(KSHANDLE, DWORD) {
    CallFrame frame;
    return frame.Entered() ? NotImplemented() : FALSE;
}

extern "C" BOOL WINAPI KsListenForTransitConnection(INT, GUID) {
    CallFrame frame;
    return frame.Entered() ? NotImplemented() : FALSE;
}

extern "C" BOOL WINAPI KsListenForTransitConnectionEx(INT, GUID, DWORD) {
    CallFrame frame;
    return frame.Entered() ? NotImplemented() : FALSE;
}
