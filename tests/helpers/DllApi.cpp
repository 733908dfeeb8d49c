/*
 * Loads the DLL under test once per process and binds its exports by name, so tests call them
 * through typed pointers. One list, DllApiList.inc, is expanded twice with different meanings of
 * MVKS_FN: first to look up each function, then to produce the table of names. An entry added to
 * the list therefore reaches both, while the second names paired with Ks names are kept by hand in
 * the table.
 */
#include "helpers/DllApi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// The static local runs the loader on the first call only, and later calls return the same object.
// A missing DLL or listed export aborts the whole test process, so a caller never gets a partly
// bound table.
DllApi& DllApi::Get() {
    static DllApi api = [] {
        DllApi a;
        a.module = LoadLibraryW(L"mvksapi.dll");
        if (a.module == nullptr) {
            std::fprintf(stderr, "LoadLibraryW(mvksapi.dll) failed: %lu\n", GetLastError());
            std::abort();
        }
// The cast takes its type from the member, so each list entry must be spelled exactly like both a
// DllApi member and the export.
#define MVKS_FN(name)                                                                       \
    a.name = reinterpret_cast<decltype(a.name)>(GetProcAddress(a.module, #name));           \
    if (a.name == nullptr) {                                                                \
        std::fprintf(stderr, "export %s missing\n", #name);                                 \
        std::abort();                                                                       \
    }
#include "helpers/DllApiList.inc"
#undef MVKS_FN
        return a;
    }();
    return api;
}

// Unlike the bound members, a name that is not exported gives null here instead of an abort; the
// caller casts the result.
FARPROC DllApi::Raw(const char* name) const { return GetProcAddress(module, name); }

const std::vector<ExportName>& AllExportNames() {
    // Listed names get an empty second string; the pairs below name the Ks function each one goes
    // with.
    static const std::vector<ExportName> names = {
#define MVKS_FN(name) {#name, ""},
#include "helpers/DllApiList.inc"
#undef MVKS_FN
        {"InitThreads", "KsInit"},
        {"CleanUp", "KsCleanUp"},
        {"ResolveAddressW", "KsResolveAddressW"},
        {"FreeProtocolParameter", "KsFreeProtocolParameter"},
        {"ConnectTo", "KsConnectTo"},
        {"ConnectToEx", "KsConnectToEx"},
        {"ListenFromW", "KsListenFromW"},
        {"GetConnectionHandle", "KsGetConnectionHandle"},
        {"CloseConnection", "KsCloseConnection"},
        {"ReadData", "KsReadData"},
        {"WriteData", "KsWriteData"},
        {"FlushData", "KsFlushData"},
        {"GetConnectionState", "KsGetConnectionState"},
        {"RegisterConnectionEventsCallback", "KsRegisterConnectionEventsCallback"},
        {"GetTCPConnectionInfo", "KsGetTcpConnectionInfo"},
        {"SslEnable", "KsSslEnable"},
        {"SslDisable", "KsSslDisable"},
        {"SslGetPeerCertificateCN", "KsSslGetPeerCertificateCN"},
        {"SslGetVersion", "KsSslGetVersion"},
        {"SSLCheckCertificate", "KsSslCheckCertificate"},
        {"SSLCheckPrivateKey", "KsSslCheckPrivateKey"},
        {"SSLCheckRevocationList", "KsSslCheckRevocationList"},
        {"ListenForTransitConnection", "KsListenForTransitConnection"},
        {"GetSessionInfoW", "KsGetSessionInfoW"},
        {"RegisterEventNotification", "KsRegisterEventNotification"},
        {"UnregisterEventNotification", "KsUnregisterEventNotification"},
        {"StartNotification", "KsStartNotification"},
        {"StartSessionEnum", "KsStartSessionEnum"},
        {"GetNextSession", "KsGetNextSession"},
        {"CloseSessionEnum", "KsCloseEnumSession"},
    };
    return names;
}
