// The bandwidth exports: limits for terminal-session tunnels, handed to the
// service through a tunnel manager. On success the last error is left alone.
#include "api/CallFrame.h"
#include "connmgr/ConnectionManager.h"
#include "mvksapi.h"

namespace {

BOOL ReportFailure(DWORD code) {
    if (code == ERROR_SUCCESS) return TRUE;
    SetLastError(code);
    return FALSE;
}

}  // namespace

extern "C" BOOL WINAPI KsSetBandwidthLimit(DWORD dwSelector, DWORD dwLimit) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    return ReportFailure(g_pConnMgr->SetBandwidthLimit(dwSelector, dwLimit));
}

extern "C" BOOL WINAPI KsSetBandwidthLimitPerSession(KSHANDLE hConnection, DWORD dwLimit) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    return ReportFailure(g_pConnMgr->SetBandwidthLimitPerSession(hConnection, dwLimit));
}
