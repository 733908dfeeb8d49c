// What both halves of tls_bench share: loopback sockets, timing, the data.
#pragma once

#include "BenchClock.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

namespace bench {

// Folder of the certificate set beside the build's bin folder, with a trailing "\".
std::wstring CertDir();
std::string CertDirAnsi();

// A loopback port free at the moment.
unsigned short FreePort();
// A connected loopback pair of blocking sockets.
bool SocketPair(SOCKET* client, SOCKET* server);

struct Figures {
    bool ok = false;
    double mibPerSec = 0;  // one direction, bytes checked by count
    double handshakesPerSec = 0;
    std::string note;
};

// One round of each: `bytes` one way in writes and reads of `chunk` bytes,
// after `handshakes` handshakes (that figure covers the TLS part only, up
// to the first byte read).
Figures RawTls(unsigned long long bytes, unsigned chunk, int handshakes);
Figures DllTls(unsigned long long bytes, unsigned chunk, int handshakes);
// The library's plain TCP, the same transfer without TLS.
Figures DllTcp(unsigned long long bytes, unsigned chunk);

// For comparison: raw handshakes when each session makes its own contexts
// and reads the server's certificate and key files (what the library's
// shared contexts save), and AES-256-GCM in 16 KiB records on one thread,
// MiB per second of sealing or opening (each end of a TLS stream does one
// of the two per byte).
double RawFreshContextHandshakes(int handshakes);
double CipherMiBPerSec(unsigned mib);

// Private committed bytes of the whole process.
double CommittedBytes();
// KiB per TLS session beside the connection it runs on, with `pairs`
// connected pairs: through the library (after the handshake and a byte each
// way, then after bulkBytes each way; and its plain TCP connection), and raw
// OpenSSL sessions on socket pairs after the handshake, with OpenSSL's
// default buffers or the transfer's tuned ones.
struct SessionMemory {
    double tcpConnectionKiB = 0;
    double afterHandshakeKiB = 0;
    double afterBulkKiB = 0;
};
bool DllSessionMemory(int pairs, unsigned bulkBytes, SessionMemory* m);
double RawSessionKiB(int pairs, bool tuned);

}  // namespace bench
