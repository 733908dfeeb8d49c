/*
 * Makes TCP connections through the DLL, enables TLS on both ends and moves text over them. Listen
 * has to succeed before ConnectPair, which connects to the listener's port and then asks the
 * listener for the accepted end. The destructor releases the listener and its endpoint record; the
 * connector and accepted handles belong to the caller.
 */
#include "helpers/TlsDll.h"

#include "helpers/TestEnv.h"

#include <thread>

TlsDllListener::~TlsDllListener() {
    DllApi& api = DllApi::Get();
    if (m_listener) api.KsCloseConnection(m_listener);
    if (m_endpoint) api.KsFreeProtocolParameter(m_endpoint);
}

bool TlsDllListener::Listen() {
    DllApi& api = DllApi::Get();
    m_port = testenv::FreeTcpPort();
    if (!api.KsResolveAddressW(KS_PROTOCOL_TCP, L"127.0.0.1", m_port, &m_endpoint)) return false;
    m_listener = api.KsListenFromW(m_endpoint);
    return m_listener != 0;
}

KSHANDLE TlsDllListener::ConnectTo(unsigned short port, unsigned timeoutMs) {
    DllApi& api = DllApi::Get();
    ProtocolParameter* endpoint = nullptr;
    if (!api.KsResolveAddressW(KS_PROTOCOL_TCP, L"127.0.0.1", port, &endpoint)) return 0;
    KSHANDLE h = api.KsConnectTo(endpoint, TRUE, 1);
    api.KsFreeProtocolParameter(endpoint);
    if (h == 0) return 0;
    DWORD state = 0;
    // A non-zero handle does not yet mean a connection, so the state is polled until it says
    // connected.
    bool connected = testenv::WaitFor(
        [&] { return api.KsGetConnectionState(h, &state) && state == CONN_EVENT_CONNECTED; }, timeoutMs);
    if (!connected) {
        api.KsCloseConnection(h);
        return 0;
    }
    return h;
}

bool TlsDllListener::ConnectPair(KSHANDLE* connector, KSHANDLE* accepted, unsigned timeoutMs) {
    *connector = ConnectTo(m_port, timeoutMs);
    if (*connector == 0) return false;
    *accepted = DllApi::Get().KsGetConnectionHandle(m_listener);
    return *accepted != 0;
}

TlsEnableResult EnableBoth(KSHANDLE first, const SslParameters* firstParams, KSHANDLE second,
                           const SslParameters* secondParams) {
    DllApi& api = DllApi::Get();
    TlsEnableResult r;
    // A TLS handshake needs both ends to take part, so the second call runs beside the first. The
    // last error is kept per thread, so each thread sets the marker and reads the result itself.
    std::thread t([&] {
        SetLastError(kLastErrorMarker);
        r.second = api.KsSslEnable(second, secondParams);
        r.secondError = GetLastError();
    });
    SetLastError(kLastErrorMarker);
    r.first = api.KsSslEnable(first, firstParams);
    r.firstError = GetLastError();
    t.join();
    return r;
}

bool DllWriteAll(KSHANDLE h, const std::string& text) {
    DWORD n = static_cast<DWORD>(text.size());
    // A short write counts as failure too.
    return DllApi::Get().KsWriteData(h, text.data(), &n, 0) && n == text.size();
}

std::string DllReadUntil(KSHANDLE h, const std::string& until, unsigned timeoutMs) {
    std::string got;
    char buf[4096];
    DWORD start = GetTickCount();
    // Searching the whole text finds a marker split over two reads. Short reads keep the deadline
    // checked, and whatever arrived is returned even without the marker.
    while (got.find(until) == std::string::npos && GetTickCount() - start < timeoutMs) {
        DWORD n = sizeof(buf);
        if (!DllApi::Get().KsReadData(h, buf, &n, 100)) {
            if (GetLastError() == ERROR_TIMEOUT) continue;
            break;
        }
        got.append(buf, n);
    }
    return got;
}
