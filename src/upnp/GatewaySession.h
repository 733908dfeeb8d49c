// What every request to the gateway needs first: Winsock, the discovered
// device and its control URLs. All of it is released when the session ends,
// in reverse order: URLs, device, then Winsock.
#pragma once

#include "upnp/GatewayDevice.h"
#include "upnp/WinsockScope.h"

#include <miniupnpc/miniupnpc.h>

class GatewaySession {
public:
    GatewaySession();
    ~GatewaySession();
    GatewaySession(const GatewaySession&) = delete;
    GatewaySession& operator=(const GatewaySession&) = delete;

    // Starts Winsock, discovers the gateway and reads its description;
    // answers the first step's failure (ERROR_NOT_FOUND for no usable gateway).
    DWORD Open();

    // The first WAN connection service, where every request goes.
    const char* ControlUrl() const { return m_urls.controlURL; }
    const char* ServiceType() const { return m_data.first.servicetype; }

private:
    WinsockScope m_winsock;
    GatewayDevice m_device;
    UPNPUrls m_urls;
    IGDdatas m_data;
};
