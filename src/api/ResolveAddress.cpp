// KsResolveAddressW and KsFreeProtocolParameter: the caller's endpoint records.
#include "api/CallFrame.h"
#include "logging/Logger.h"
#include "mvksapi.h"

#include <rpc.h>
#include <cwchar>

namespace {

const size_t kAddressChars = sizeof(ProtocolParameter::szAddress) / sizeof(WCHAR);

ProtocolParameter* AllocateRecord() {
    return static_cast<ProtocolParameter*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ProtocolParameter)));
}

void FreeRecord(ProtocolParameter* record) {
    if (record) HeapFree(GetProcessHeap(), 0, record);
}

// Type 1: the text is the tunnel key exactly as given; the GUID is a courtesy.
BOOL FillTunnelRecord(ProtocolParameter* record, const wchar_t* address, DWORD port) {
    wcsncpy(record->szAddress, address, kAddressChars - 1);
    UuidFromStringW(reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(address)), &record->guidSession);
    record->dwPort = port;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Types 2 and 3: the first IPv4 address the resolver returns, as dotted text.
// Returns 0 on success, else the code to leave as the last error.
DWORD ResolveIpv4(const wchar_t* address, wchar_t (&text)[46]) {
    WSADATA wsa;
    int started = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (started != 0) return static_cast<DWORD>(started);

    LogMessage(g_pLogger, LOG_INFO, L"KsResolveAddressW: : trying to resolve address %s...", address);
    ADDRINFOW hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    int rc = GetAddrInfoW(address, nullptr, &hints, &found);
    DWORD result = static_cast<DWORD>(rc);
    if (rc == 0 && found == nullptr) result = static_cast<DWORD>(WSAHOST_NOT_FOUND);
    if (rc == 0 && found != nullptr) {
        result = static_cast<DWORD>(WSAHOST_NOT_FOUND);
        for (ADDRINFOW* entry = found; entry; entry = entry->ai_next) {
            DWORD chars = 46;
            if (WSAAddressToStringW(entry->ai_addr, static_cast<DWORD>(entry->ai_addrlen), nullptr, text, &chars) == 0) {
                LogMessage(g_pLogger, LOG_INFO, L"KsResolveAddressW: : address resolved %s", text);
                result = ERROR_SUCCESS;
                break;
            }
            result = static_cast<DWORD>(WSAGetLastError());
            LogMessage(g_pLogger, LOG_INFO, L"KsResolveAddressW: : failed");
        }
    }
    if (found) FreeAddrInfoW(found);
    WSACleanup();  // the TCP layer starts Winsock for itself
    return result;
}

}  // namespace

extern "C" BOOL WINAPI KsResolveAddressW(INT iTypeProtocol, LPCWSTR pszAddress, DWORD dwPort,
                                         ProtocolParameter** ppParam) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    if (ppParam == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ppParam = nullptr;
    if (pszAddress == nullptr || iTypeProtocol < KS_PROTOCOL_TUNNEL || iTypeProtocol > KS_PROTOCOL_TCP2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // szAddress holds 259 characters: a longer tunnel key would silently
    // name another tunnel, so it is refused rather than cut.
    if (iTypeProtocol == KS_PROTOCOL_TUNNEL && wcslen(pszAddress) >= kAddressChars) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    ProtocolParameter* record = AllocateRecord();
    if (record == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    record->iTypeProtocol = iTypeProtocol;

    if (iTypeProtocol == KS_PROTOCOL_TUNNEL) {
        *ppParam = record;
        return FillTunnelRecord(record, pszAddress, dwPort);
    }

    wchar_t text[46] = {};
    DWORD code = ResolveIpv4(pszAddress, text);
    if (code != ERROR_SUCCESS) {
        FreeRecord(record);
        SetLastError(code);
        return FALSE;
    }
    wcsncpy(record->szAddress, text, kAddressChars - 1);
    record->dwPort = dwPort;
    *ppParam = record;
    return TRUE;
}

extern "C" void WINAPI KsFreeProtocolParameter(ProtocolParameter* pParam) { FreeRecord(pParam); }
