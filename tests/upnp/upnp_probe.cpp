// A host of the library for the UPnP test network: one command a run, each
// printing one result line the script checks against the gateway's state.
//   upnp_probe adapter                 the first adapter as the library sees it
//   upnp_probe forward PORT [DESC]     DESC may hold \uXXXX escapes; "-null" passes no text
//   upnp_probe remove PORT
//   upnp_probe pairs COUNT PORT        COUNT forward/remove pairs, with the
//                                      process's handles, threads and Winsock
//                                      references counted before and after
// First: it brings winsock2.h ahead of windows.h.
#include "helpers/ResourceUse.h"

#include "mvksapi.h"

#include <iphlpapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>

namespace {

double NowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

DWORD ParsePort(const char* text) { return static_cast<DWORD>(strtoul(text, nullptr, 0)); }

// ASCII with \uXXXX escapes, so the script needs no locale to pass UTF-16.
std::wstring Unescape(const char* text) {
    std::wstring out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (p[0] == '\\' && p[1] == 'u' && strlen(p) >= 6) {
            out.push_back(static_cast<wchar_t>(strtoul(std::string(p + 2, 4).c_str(), nullptr, 16)));
            p += 5;
        } else {
            out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
        }
    }
    return out;
}

int ShowAdapters() {
    ULONG size = 0;
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) {
        std::printf("adapter none\n");
        return 1;
    }
    std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
    auto* list = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.get());
    DWORD code = GetAdaptersInfo(list, &size);
    if (code != ERROR_SUCCESS) {
        std::printf("adapter error=%lu\n", code);
        return 1;
    }
    int index = 0;
    for (IP_ADAPTER_INFO* a = list; a != nullptr; a = a->Next, ++index) {
        std::printf("adapter %d name=%s type=%u address=%s mask=%s gateway=%s\n", index, a->Description, a->Type,
                    a->IpAddressList.IpAddress.String, a->IpAddressList.IpMask.String,
                    a->GatewayList.IpAddress.String);
    }
    return 0;
}

// Winsock keeps a count of starts not yet cleaned up; read it by cleaning up
// until it refuses, then put the starts back.
int WinsockReferences() {
    int count = 0;
    while (WSACleanup() == 0) ++count;
    for (int i = 0; i < count; ++i) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    return count;
}

// The bytes the C runtime's heap holds for the library and for us.
long long HeapBytesInUse() {
    _HEAPINFO info = {};
    long long used = 0;
    while (_heapwalk(&info) == _HEAPOK) {
        if (info._useflag == _USEDENTRY) used += static_cast<long long>(info._size);
    }
    return used;
}

struct Counts {
    long handles;
    int threads;
    int winsock;
    long long heap;
};

Counts Take() {
    return {resources::CountHandles(), static_cast<int>(resources::CountThreads()), WinsockReferences(), HeapBytesInUse()};
}

int Forward(DWORD port, const char* description) {
    std::wstring text = description != nullptr ? Unescape(description) : L"";
    bool none = description != nullptr && strcmp(description, "-null") == 0;
    double start = NowMs();
    BOOL result = KsForwardPortUPnP(port, none ? nullptr : text.c_str());
    double elapsed = NowMs() - start;
    std::fflush(stdout);
    std::printf("forward result=%d ms=%.0f winsock=%d\n", result, elapsed, WinsockReferences());
    return 0;
}

int Remove(DWORD port) {
    double start = NowMs();
    BOOL result = KsRemoveForwardedPortUPnP(port);
    double elapsed = NowMs() - start;
    std::fflush(stdout);
    std::printf("remove result=%d ms=%.0f winsock=%d\n", result, elapsed, WinsockReferences());
    return 0;
}

int Pairs(int count, DWORD port) {
    // One pair first, so what the first call sets up once (Winsock's
    // providers, the adapter query's state) is in the baseline.
    BOOL warm = KsForwardPortUPnP(port, L"pairs") && KsRemoveForwardedPortUPnP(port);
    Counts before = Take();
    int forwarded = 0, removed = 0;
    double start = NowMs();
    for (int i = 0; i < count; ++i) {
        if (KsForwardPortUPnP(port, L"pairs")) ++forwarded;
        if (KsRemoveForwardedPortUPnP(port)) ++removed;
    }
    double elapsed = NowMs() - start;
    Counts after = Take();
    std::fflush(stdout);
    std::printf(
        "pairs warm=%d count=%d forwarded=%d removed=%d handles_before=%ld handles_after=%ld threads_before=%d "
        "threads_after=%d winsock_before=%d winsock_after=%d heap_before=%lld heap_after=%lld ms_per_pair=%.0f\n",
        warm, count, forwarded, removed, before.handles, after.handles, before.threads, after.threads,
        before.winsock, after.winsock, before.heap, after.heap, elapsed / (count > 0 ? count : 1));
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: upnp_probe adapter | forward PORT [DESC] | remove PORT | pairs COUNT PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string command = argv[1];
    if (command == "adapter") return ShowAdapters();
    if (KsInit() != 0) {
        std::printf("KsInit failed\n");
        return 1;
    }
    int rc = 2;
    if (command == "forward" && argc >= 3) {
        rc = Forward(ParsePort(argv[2]), argc >= 4 ? argv[3] : "");
    } else if (command == "remove" && argc >= 3) {
        rc = Remove(ParsePort(argv[2]));
    } else if (command == "pairs" && argc >= 4) {
        rc = Pairs(atoi(argv[2]), ParsePort(argv[3]));
    } else {
        rc = Usage();
    }
    KsCleanUp();
    return rc;
}
