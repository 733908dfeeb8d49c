#include <winsock2.h>
#include <ws2tcpip.h>

#include "helpers/TestEnv.h"

#include <cstdlib>

namespace testenv {

void EnsureWinsock() {
    // The initialiser of a local static runs once even if several threads arrive together; later
    // calls skip WSAStartup.
    static bool started = [] {
        WSADATA wsa;
        return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    (void)started;
}

unsigned short FreeTcpPort() {
    EnsureWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // getsockname reads back the port that bind picked for port 0.
    int len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    closesocket(s);
    return ntohs(addr.sin_port);
}

std::wstring ToWindowsPath(const std::string& unixPath) {
    // "/a/b" becomes "Z:\a\b". The cast through unsigned char stops bytes above 0x7F from being
    // sign-extended: 0xC3 gives 0x00C3.
    std::wstring out = L"Z:";
    for (char c : unixPath) out += (c == '/') ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

static std::wstring EnvPath(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable gives an empty string, not a bare "Z:".
    return v ? ToWindowsPath(v) : std::wstring();
}

std::wstring SourceDir() { return EnvPath("MVKSAPI_SOURCE_DIR"); }
std::wstring BinaryDir() { return EnvPath("MVKSAPI_BINARY_DIR"); }

bool CanListenOnPort(unsigned short port, int option) {
    EnsureWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int on = 1;
    setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&on), sizeof(on));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool listening = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(s, 5) == 0;
    closesocket(s);
    return listening;
}

Signal::Signal() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Signal::~Signal() {
    if (m_event) CloseHandle(m_event);
}

void Signal::Set() { SetEvent(m_event); }

bool Signal::WaitFor(DWORD timeoutMs) const { return WaitForSingleObject(m_event, timeoutMs) == WAIT_OBJECT_0; }

void Spin(LONGLONG microseconds) {
    LARGE_INTEGER freq, start, now;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&start);
    do {
        QueryPerformanceCounter(&now);
    } while ((now.QuadPart - start.QuadPart) * 1000000 / freq.QuadPart < microseconds);
}

bool WaitFor(const std::function<bool()>& pred, unsigned timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        if (pred()) return true;
        // The unsigned subtraction stays right when the tick count wraps. pred gets one last look
        // after the deadline, as it may have come true during the sleep.
        if (GetTickCount() - start >= timeoutMs) return pred();
        Sleep(10);
    }
}

}  // namespace testenv
