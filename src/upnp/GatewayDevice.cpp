#include "upnp/GatewayDevice.h"

#include "upnp/FirstAdapter.h"
#include "upnp/StdoutText.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>

#include <cstdlib>
#include <cstring>

namespace {

const char kDeviceType[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const int kDiscoveryWaitMs = 1000;
const int kDiscoveryLocalPort = 33000;
const unsigned char kMulticastTtl = 2;
// parseURL writes at most this many characters and a terminator.
const size_t kHostCapacity = 64 + 1;

// A copy in one block laid out as miniupnpc lays out its entries, so the
// same free releases it; it has no successor.
UPNPDev* CopyEntry(const UPNPDev& entry) {
    size_t url = strlen(entry.descURL), st = strlen(entry.st), usn = strlen(entry.usn);
    auto* copy = static_cast<UPNPDev*>(malloc(sizeof(UPNPDev) + url + st + usn + 3));
    if (copy == nullptr) return nullptr;
    copy->pNext = nullptr;
    copy->descURL = copy->buffer;
    copy->st = copy->descURL + url + 1;
    copy->usn = copy->st + st + 1;
    memcpy(copy->descURL, entry.descURL, url + 1);
    memcpy(copy->st, entry.st, st + 1);
    memcpy(copy->usn, entry.usn, usn + 1);
    copy->scope_id = entry.scope_id;
    return copy;
}

}  // namespace

void UpnpDevDeleter::operator()(UPNPDev* device) const { freeUPNPDevlist(device); }

const UPNPDev* FindDeviceAtGateway(const UPNPDev* list, const std::string& gateway) {
    for (const UPNPDev* device = list; device != nullptr; device = device->pNext) {
        char host[kHostCapacity];
        unsigned short port = 0;
        char* path = nullptr;
        unsigned int scope = 0;
        if (device->descURL == nullptr) continue;
        if (!parseURL(device->descURL, host, &port, &path, &scope)) continue;
        if (gateway == host) return device;
    }
    return nullptr;
}

DWORD DiscoverGateway(GatewayDevice& device) {
    FirstAdapter adapter;
    DWORD code = ReadFirstAdapter(adapter);
    if (code != ERROR_SUCCESS) return code;
    int error = 0;
    GatewayDevice list(upnpDiscoverDevice(kDeviceType, kDiscoveryWaitMs, nullptr, nullptr, kDiscoveryLocalPort,
                                          0, kMulticastTtl, &error));
    // A device that answers from another address than the default gateway
    // is never used: it is not the router this machine's traffic leaves by.
    const UPNPDev* chosen = FindDeviceAtGateway(list.get(), adapter.gatewayAddress);
    if (chosen == nullptr) return ERROR_NOT_FOUND;
    GatewayDevice copy(CopyEntry(*chosen));
    if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
    PrintToStdout(" desc: %s\n st: %s\n\n", copy->descURL, copy->st);
    device = std::move(copy);
    return ERROR_SUCCESS;
}
