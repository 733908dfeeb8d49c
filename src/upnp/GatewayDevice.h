// Discovery of the Internet gateway device at the first adapter's default
// gateway. Only miniupnpc's list type crosses this header.
#pragma once

#include "common/compat.h"

#include <memory>
#include <string>

struct UPNPDev;

struct UpnpDevDeleter {
    void operator()(UPNPDev* device) const;
};
// One device entry (or a list) as miniupnpc allocates it.
using GatewayDevice = std::unique_ptr<UPNPDev, UpnpDevDeleter>;

// The first device in `list` whose description URL names exactly `gateway`
// as its host, or null.
const UPNPDev* FindDeviceAtGateway(const UPNPDev* list, const std::string& gateway);

// Searches for gateway devices and keeps a copy of the one at the default
// gateway (printing its description URL and search target). Answers
// ERROR_NOT_FOUND when no device answers from that address.
DWORD DiscoverGateway(GatewayDevice& device);
