#include "upnp/FirstAdapter.h"

#include <iphlpapi.h>

#include <memory>

DWORD ReadFirstAdapter(FirstAdapter& adapter) {
    // Asked once for the size, then once for the list: an adapter that
    // appears in between makes the query fail rather than grow a loop.
    ULONG size = 0;
    DWORD code = GetAdaptersInfo(nullptr, &size);
    if (code != ERROR_BUFFER_OVERFLOW) return code == ERROR_SUCCESS ? ERROR_NO_DATA : code;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    auto* first = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.get());
    code = GetAdaptersInfo(first, &size);
    if (code != ERROR_SUCCESS) return code;
    adapter.localAddress = first->IpAddressList.IpAddress.String;
    adapter.gatewayAddress = first->GatewayList.IpAddress.String;
    return ERROR_SUCCESS;
}
