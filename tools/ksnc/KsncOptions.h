// Command line of ksnc, kept apart from the program so options can grow.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct KsncOptions {
    bool help = false;              // --help, -h: print the usage and do nothing else
    bool listen = false;            // -l: wait for one connection on port
    std::wstring host;              // connector: name or IPv4 address
    DWORD port = 0;
    DWORD attempts = 1;             // -a N: connect attempts, 5 s apart
    DWORD idleTimeoutMs = INFINITE; // -t MS: give up when nothing arrives for this long
    bool closeOnEof = false;        // -q: close as soon as standard input ends
    bool verbose = false;           // -v: trace connection events on standard error
    bool summary = false;           // -s: bytes, SHA-256 and throughput on standard error at exit
    bool quiet = false;             // --quiet: no progress line on a terminal
    std::wstring session;           // --session GUID: a tunnel into that session (no HOST)
    std::wstring transit;           // --transit GUID: relay that session's transit connections

    // TLS, switched on once the TCP connection is established.
    bool tls = false;               // --tls
    std::wstring certFile;          // --cert FILE: own certificate (PEM)
    std::wstring keyFile;           // --key FILE: own private key (PEM)
    std::wstring chainFile;         // --chain FILE: extra chain certificates (server)
    std::wstring caFile;            // --ca FILE: trusted authorities; verifies the peer
    std::wstring crlFile;           // --crl FILE: revocation lists (server with --mutual)
    bool mutualAuth = false;        // --mutual: client presents, server demands a certificate
    bool checkHostName = false;     // --check-host: peer's certificate must name the host dialled (or fit its address)
    bool reverseRole = false;       // --reverse: TLS role opposite to the TCP role
};

// args without the program name. false with a message on bad input; --help
// (or -h) anywhere answers true with only help set.
bool ParseKsncOptions(const std::vector<std::wstring>& args, KsncOptions* out, std::wstring* error);
const wchar_t* KsncUsage();
