// TCP connections through the DLL for TLS tests: a loopback listener, pairs
// of connected handles, TLS on both ends, and whole-text reads and writes.
#pragma once

#include "helpers/DllApi.h"

#include <string>

class TlsDllListener {
public:
    TlsDllListener() = default;
    TlsDllListener(const TlsDllListener&) = delete;
    TlsDllListener& operator=(const TlsDllListener&) = delete;
    ~TlsDllListener();

    // Listens on a free loopback port.
    bool Listen();
    unsigned short Port() const { return m_port; }
    KSHANDLE Handle() const { return m_listener; }
    // Connects a new connector and takes the accepted end.
    bool ConnectPair(KSHANDLE* connector, KSHANDLE* accepted, unsigned timeoutMs = 10000);
    // A connector to another loopback port (for example an openssl s_server).
    static KSHANDLE ConnectTo(unsigned short port, unsigned timeoutMs = 10000);
    // A connector made from the record, once connected.
    static KSHANDLE ConnectRecord(const ProtocolParameter* endpoint, unsigned timeoutMs = 10000);

private:
    ProtocolParameter* m_endpoint = nullptr;
    KSHANDLE m_listener = 0;
    unsigned short m_port = 0;
};

// KsSslEnable on both ends at once (the accepting end on its own thread).
struct TlsEnableResult {
    BOOL first = FALSE, second = FALSE;
    // Each end's last error right after its call, which was entered with kLastErrorMarker.
    DWORD firstError = 0, secondError = 0;
};
const DWORD kLastErrorMarker = 0xBEEF;
TlsEnableResult EnableBoth(KSHANDLE first, const SslParameters* firstParams, KSHANDLE second,
                           const SslParameters* secondParams);

// KsReadData under a watchdog: a read that has not returned within twice
// its time-out and a second ends the test process with a message.
BOOL DllTimedRead(KSHANDLE h, void* buffer, DWORD* count, DWORD timeoutMs);
bool DllWriteAll(KSHANDLE h, const std::string& text);
// Reads until the text contains `until`, the peer closes or time runs out.
std::string DllReadUntil(KSHANDLE h, const std::string& until, unsigned timeoutMs = 15000);
