/*
 * Opens and closes TCP mappings on the gateway for the first adapter's address. Opening reads that
 * address, looks through the gateway's list for the same mapping and sends an add request only
 * when it is not there; closing goes straight to the delete request. Listing and adding each run a
 * gateway session of their own.
 */
#include "upnp/PortForwarding.h"

#include "upnp/FirstAdapter.h"
#include "upnp/PortMappings.h"
#include "upnp/TextBytes.h"

#include <cwchar>

namespace {

// INET6_ADDRSTRLEN: room for any address text, terminator included.
const size_t kLocalAddressUnits = 46;

// 70000 (0x11170) becomes 4464, and that number is both compared with the list and sent.
DWORD PortOf(DWORD port) { return port & 0xFFFF; }

// Text of 46 units or more is cut to 45, which leaves room for a terminator.
std::wstring LocalAddressText(const std::string& address) {
    std::wstring text = WidenBytes(address.c_str());
    if (text.size() >= kLocalAddressUnits) text.resize(kLocalAddressUnits - 1);
    return text;
}

// Only our own TCP mapping counts: a UDP one on the same port forwards
// nothing to a TCP listener.
bool IsOurMapping(const UpnpPortMapping& entry, const std::wstring& local, DWORD port) {
    return entry.internalClient == local && entry.externalPort == port && entry.internalPort == port &&
           _wcsicmp(entry.protocol.c_str(), L"TCP") == 0;
}

}  // namespace

DWORD ForwardPortUPnP(DWORD port, const wchar_t* description) {
    port = PortOf(port);
    FirstAdapter adapter;
    DWORD code = ReadFirstAdapter(adapter);
    if (code != ERROR_SUCCESS) return code;
    std::wstring local = LocalAddressText(adapter.localAddress);

    UpnpPortMappingQueue existing;
    // A failed listing does not end the call: the add request is still tried and its answer
    // becomes the result.
    if (ListPortMappings(existing) == ERROR_SUCCESS) {
        for (; !existing.empty(); existing.pop()) {
            if (IsOurMapping(existing.front(), local, port)) return ERROR_SUCCESS;
        }
    }
    UpnpPortMapping mapping;
    mapping.externalPort = port;
    mapping.internalPort = port;
    mapping.protocol = L"TCP";
    mapping.internalClient = local;
    mapping.enabled = 1;
    mapping.description = description != nullptr ? description : L"";
    return AddMapping(mapping);
}

DWORD RemoveForwardedPortUPnP(DWORD port) { return DeleteMapping(PortOf(port)); }
