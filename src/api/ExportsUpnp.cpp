// Gateway port forwarding. The result is the only answer: the last error is
// whatever the system calls inside left.
#include "api/CallFrame.h"
#include "mvksapi.h"
#include "upnp/PortForwarding.h"

extern "C" BOOL WINAPI KsForwardPortUPnP(DWORD dwPort, LPCWSTR pszDescription) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    return ForwardPortUPnP(dwPort, pszDescription) == ERROR_SUCCESS ? TRUE : FALSE;
}

extern "C" BOOL WINAPI KsRemoveForwardedPortUPnP(DWORD dwPort) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    return RemoveForwardedPortUPnP(dwPort) == ERROR_SUCCESS ? TRUE : FALSE;
}
