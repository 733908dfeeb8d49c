// KsResolveAddressW and KsFreeProtocolParameter: the caller's endpoint records.
#include "api/CallFrame.h"
#include "api/DialledNames.h"
#include "common/EndpointRecord.h"
#include "logging/Logger.h"
#include "mvksapi.h"

#include <cstddef>

// The endpoint functions write the record as raw bytes at these offsets, so a changed structure
// must fail to compile. With 2-byte units, the address runs from 4 to 4 + 260 * 2 = 524, the port
// to 528 and the GUID to 544.
static_assert(sizeof(ProtocolParameter) == endpoint::kRecordSize, "ProtocolParameter size");
static_assert(offsetof(ProtocolParameter, szAddress) == endpoint::kAddressOffset, "ProtocolParameter.szAddress");
static_assert(sizeof(ProtocolParameter::szAddress) == endpoint::kAddressUnits * sizeof(WCHAR), "szAddress units");
static_assert(offsetof(ProtocolParameter, dwPort) == endpoint::kPortOffset, "ProtocolParameter.dwPort");
static_assert(offsetof(ProtocolParameter, guidSession) == endpoint::kGuidOffset, "ProtocolParameter.guidSession");
static_assert(offsetof(ProtocolParameter, reserved) == endpoint::kReservedOffset, "ProtocolParameter.reserved");

namespace {

ProtocolParameter* AllocateRecord() {
    return static_cast<ProtocolParameter*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ProtocolParameter)));
}

// Must use the same heap as AllocateRecord; null is accepted and does nothing.
void FreeRecord(ProtocolParameter* record) {
    if (record) HeapFree(GetProcessHeap(), 0, record);
}

// Whether the text is an IPv4 address rather than a host name (Winsock started).
bool IsNumericAddress(const wchar_t* address) {
    ADDRINFOW hints = {};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST;
    ADDRINFOW* found = nullptr;
    if (GetAddrInfoW(address, nullptr, &hints, &found) != 0) return false;
    if (found) FreeAddrInfoW(found);
    return true;
}

// Types 2 and 3: the first IPv4 address the resolver returns, as dotted text,
// and whether the text was an address already.
// Returns 0 on success, else the code to leave as the last error.
DWORD ResolveIpv4(const wchar_t* address, wchar_t (&text)[46], bool* numeric) {
    WSADATA wsa;
    int started = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (started != 0) return static_cast<DWORD>(started);

    LogMessage(g_pLogger, LOG_INFO, L"KsResolveAddressW: : trying to resolve address %s...", address);
    ADDRINFOW hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    *numeric = IsNumericAddress(address);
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
    // A session text names the session's pipe: only a GUID text is taken.
    if (!endpoint::Acceptable(iTypeProtocol, pszAddress)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    ProtocolParameter* record = AllocateRecord();
    if (record == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (iTypeProtocol == KS_PROTOCOL_TUNNEL) {
        // The text is the tunnel key exactly as given; the GUID is a courtesy.
        endpoint::FillTunnel(reinterpret_cast<BYTE*>(record), pszAddress, dwPort);
        *ppParam = record;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }

    wchar_t text[46] = {};
    bool numeric = false;
    DWORD code = ResolveIpv4(pszAddress, text, &numeric);
    if (code != ERROR_SUCCESS) {
        FreeRecord(record);
        SetLastError(code);
        return FALSE;
    }
    endpoint::FillHost(reinterpret_cast<BYTE*>(record), iTypeProtocol, text, dwPort);
    if (!numeric && !dialled_names::Remember(record, pszAddress)) {
        FreeRecord(record);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *ppParam = record;
    return TRUE;
}

extern "C" void WINAPI KsFreeProtocolParameter(ProtocolParameter* pParam) {
    dialled_names::Forget(pParam);
    FreeRecord(pParam);
}
