// What both halves of tls_bench share: loopback sockets, timing, the data.
#pragma once

#include "BenchClock.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

namespace bench {

const unsigned kChunk = 1u << 20;  // bytes per write and per read

// Folder of the certificate set beside the build's bin folder, with a trailing "\".
std::wstring CertDir();
std::string CertDirAnsi();

// A connected loopback pair of blocking sockets.
bool SocketPair(SOCKET* client, SOCKET* server);

struct Figures {
    bool ok = false;
    double mibPerSec = 0;     // one direction, bytes checked by count
    double handshakesPerSec = 0;
    std::string note;
};

Figures RawTls(unsigned long long bytes, int handshakes);
Figures DllTls(unsigned long long bytes, int handshakes);

}  // namespace bench
