// Connect/accept/close cycles through the library and through raw blocking
// Winsock, each run between two named marker events, for count.sh to count
// the wineserver requests of each from a server trace. Not a *_bench
// program: its figure comes from the trace, which only count.sh takes.
#include "mvksapi.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>

namespace {

const int kCycles = 200;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "server_requests: %s failed (%lu)\n", what, GetLastError());
    std::exit(1);
}

// A named event made and closed: one create_event request naming it in the trace.
void Marker(const wchar_t* name) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name);
    if (h == nullptr) Fail("marker");
    CloseHandle(h);
}

void CALLBACK OnConnected(KSHANDLE, DWORD, DWORD context) {
    SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(context)));
}

void LibraryCycles(unsigned short port, HANDLE connected) {
    ProtocolParameter* rec = nullptr;
    if (!KsResolveAddressW(KS_PROTOCOL_TCP, L"127.0.0.1", port, &rec)) Fail("KsResolveAddressW");
    KSHANDLE listener = KsListenFromW(rec);
    if (listener == 0) Fail("KsListenFromW");
    // One cycle before the markers: what is made once is not a cycle's.
    for (int i = 0; i <= kCycles; ++i) {
        if (i == 1) Marker(L"mvks-requests-library-begin");
        KSHANDLE c = KsConnectTo(rec, TRUE, 1);
        if (c == 0) Fail("KsConnectTo");
        KsRegisterConnectionEventsCallback(c, CONN_EVENT_CONNECTED, OnConnected,
                                           static_cast<DWORD>(reinterpret_cast<uintptr_t>(connected)));
        if (WaitForSingleObject(connected, 10000) != WAIT_OBJECT_0) Fail("CONN_EVENT_CONNECTED");
        KSHANDLE a = KsGetConnectionHandle(listener);
        if (a == 0) Fail("KsGetConnectionHandle");
        KsCloseConnection(c);
        KsCloseConnection(a);
    }
    Marker(L"mvks-requests-library-end");
    KsCloseConnection(listener);
    KsFreeProtocolParameter(rec);
}

void RawCycles() {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        Fail("raw listen");
    for (int i = 0; i <= kCycles; ++i) {
        if (i == 1) Marker(L"mvks-requests-raw-begin");
        SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Fail("raw connect");
        SOCKET a = accept(listener, nullptr, nullptr);
        if (a == INVALID_SOCKET) Fail("raw accept");
        closesocket(c);
        closesocket(a);
    }
    Marker(L"mvks-requests-raw-end");
    closesocket(listener);
}

}  // namespace

int main(int argc, char** argv) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    if (KsInit() != 0) Fail("KsInit");
    HANDLE connected = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const unsigned short port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 47811);
    LibraryCycles(port, connected);
    RawCycles();
    CloseHandle(connected);
    KsCleanUp();
    std::printf("cycles %d\n", kCycles);
    return 0;
}
