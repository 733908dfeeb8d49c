#include "upnp/PortMappings.h"

#include "upnp/GatewaySession.h"
#include "upnp/TextBytes.h"

#include <miniupnpc/upnpcommands.h>

#include <cstdlib>
#include <string>

namespace {

// NewPortMappingIndex is a 16-bit value: a gateway that keeps answering
// success past it is not listing distinct entries any more.
const unsigned kIndexLimit = 65536;
const char kNoExpiry[] = "0";

DWORD DecimalField(const char* text) { return static_cast<DWORD>(strtoul(text, nullptr, 10)); }

// A UPnP error code (positive) is the gateway's refusal; miniupnpc's own
// codes (negative) mean the request or its answer did not get through.
DWORD RefusalCode(int answer) { return answer > 0 ? ERROR_REQUEST_REFUSED : ERROR_GEN_FAILURE; }

}  // namespace

DWORD ListPortMappings(UpnpPortMappingQueue& mappings) {
    GatewaySession gateway;
    DWORD code = gateway.Open();
    if (code != ERROR_SUCCESS) return code;
    for (unsigned index = 0; index < kIndexLimit; ++index) {
        // Sizes miniupnpc fills at most; a field the gateway omits stays empty.
        char extPort[6] = {}, intClient[16] = {}, intPort[6] = {}, protocol[4] = {}, desc[80] = {},
             enabled[4] = {}, rHost[64] = {}, duration[16] = {};
        std::string indexText = std::to_string(index);
        int answer = UPNP_GetGenericPortMappingEntry(gateway.ControlUrl(), gateway.ServiceType(), indexText.c_str(),
                                                     extPort, intClient, intPort, protocol, desc, enabled, rHost,
                                                     duration);
        if (answer != UPNPCOMMAND_SUCCESS) break;
        UpnpPortMapping entry;
        entry.externalPort = DecimalField(extPort);
        entry.internalPort = DecimalField(intPort);
        entry.protocol = WidenBytes(protocol);
        entry.internalClient = WidenBytes(intClient);
        entry.enabled = DecimalField(enabled);
        entry.description = WidenBytes(desc);
        mappings.push(std::move(entry));
    }
    return ERROR_SUCCESS;
}

DWORD AddMapping(const UpnpPortMapping& mapping) {
    GatewaySession gateway;
    DWORD code = gateway.Open();
    if (code != ERROR_SUCCESS) return code;
    std::string extPort = std::to_string(mapping.externalPort);
    std::string intPort = std::to_string(mapping.internalPort);
    std::string client = NarrowSoapArgument(mapping.internalClient);
    std::string description = NarrowSoapArgument(mapping.description);
    std::string protocol = NarrowSoapArgument(mapping.protocol);
    int answer = UPNP_AddPortMapping(gateway.ControlUrl(), gateway.ServiceType(), extPort.c_str(), intPort.c_str(),
                                     client.c_str(), description.c_str(), protocol.c_str(), nullptr, kNoExpiry);
    return answer == UPNPCOMMAND_SUCCESS ? ERROR_SUCCESS : RefusalCode(answer);
}

DWORD DeleteMapping(DWORD externalPort) {
    GatewaySession gateway;
    DWORD code = gateway.Open();
    if (code != ERROR_SUCCESS) return code;
    std::string extPort = std::to_string(externalPort);
    UPNP_DeletePortMapping(gateway.ControlUrl(), gateway.ServiceType(), extPort.c_str(), "TCP", nullptr);
    return ERROR_SUCCESS;
}
