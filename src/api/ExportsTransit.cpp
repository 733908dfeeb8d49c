// The transit-listen exports: a transit listener in the tunnel of a session
// GUID (passed by value). The protocol type is checked here, before the
// connection manager is asked.
#include "api/CallFrame.h"
#include "connmgr/ConnectionManager.h"
#include "mvksapi.h"

extern "C" BOOL WINAPI KsListenForTransitConnection(INT iTypeProtocol, GUID guidSession) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    if (iTypeProtocol != KS_PROTOCOL_TUNNEL) return ReportCode(ERROR_INVALID_PARAMETER);
    return ReportCode(g_pConnMgr->ListenForTransitConnection(iTypeProtocol, guidSession));
}

extern "C" BOOL WINAPI KsListenForTransitConnectionEx(INT iTypeProtocol, GUID guidSession, DWORD dwPort) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    if (iTypeProtocol != KS_PROTOCOL_TUNNEL) return ReportCode(ERROR_INVALID_PARAMETER);
    return ReportCode(g_pConnMgr->ListenForTransitConnectionEx(iTypeProtocol, guidSession, dwPort));
}
