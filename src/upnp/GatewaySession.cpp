#include "upnp/GatewaySession.h"

#include <cstring>

namespace {

// Room for the LAN address miniupnpc reports; we do not use it.
const int kLanAddressCapacity = 256;

}  // namespace

// miniupnpc leaves the URLs untouched when no description can be fetched,
// and freeing zeroed URLs is harmless, so they start zeroed.
GatewaySession::GatewaySession() {
    memset(&m_urls, 0, sizeof(m_urls));
    memset(&m_data, 0, sizeof(m_data));
}

GatewaySession::~GatewaySession() { FreeUPNPUrls(&m_urls); }

DWORD GatewaySession::Open() {
    if (m_winsock.Result() != ERROR_SUCCESS) return m_winsock.Result();
    DWORD code = DiscoverGateway(m_device);
    if (code != ERROR_SUCCESS) return code;
    char lanAddress[kLanAddressCapacity] = {};
    // 1 to 3 name the kind of device found, all of them usable here; a
    // negative answer is miniupnpc's allocation failure and leaves no URLs.
    int found = UPNP_GetValidIGD(m_device.get(), &m_urls, &m_data, lanAddress, sizeof(lanAddress));
    if (found < 0) return ERROR_NOT_ENOUGH_MEMORY;
    if (found == 0 || m_urls.controlURL == nullptr) return ERROR_NOT_FOUND;
    return ERROR_SUCCESS;
}
