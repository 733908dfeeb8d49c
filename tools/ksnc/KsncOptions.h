// Command line of ksnc, kept apart from the program so options can grow.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct KsncOptions {
    bool listen = false;            // -l: wait for one connection on port
    std::wstring host;              // connector: name or IPv4 address
    DWORD port = 0;
    DWORD attempts = 1;             // -a N: connect attempts, 5 s apart
    DWORD idleTimeoutMs = INFINITE; // -t MS: give up when nothing arrives for this long
    bool closeOnEof = false;        // -q: close as soon as standard input ends
    bool verbose = false;           // -v: trace connection events on standard error
    bool summary = false;           // -s: bytes, SHA-256 and throughput on standard error at exit
};

// args without the program name. false with a message on bad input.
bool ParseKsncOptions(const std::vector<std::wstring>& args, KsncOptions* out, std::wstring* error);
const wchar_t* KsncUsage();
