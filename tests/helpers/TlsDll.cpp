#include "helpers/TlsDll.h"

#include "helpers/TestEnv.h"

#include <cstdio>
#include <thread>

namespace {

// Ends the test process when one timed read has not returned within twice
// its time-out and a second: a read that spins instead of waiting would
// otherwise hold the test until ctest's own limit minutes later. One timer
// for the process, armed around each read; its thread waits on it alone.
class ReadWatchdog {
public:
    static ReadWatchdog& Get() {
        static ReadWatchdog* dog = new ReadWatchdog;  // never destroyed: its thread lives as long as the process
        return *dog;
    }
    void Arm(DWORD readMs) {
        m_readMs = readMs;
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(2 * readMs + 1000) * 10000;
        SetWaitableTimer(m_timer, &due, 0, nullptr, nullptr, FALSE);
    }
    void Disarm() { CancelWaitableTimer(m_timer); }

private:
    ReadWatchdog() : m_timer(CreateWaitableTimerW(nullptr, FALSE, nullptr)) {
        std::thread([this] {
            if (WaitForSingleObject(m_timer, INFINITE) != WAIT_OBJECT_0) return;
            std::fprintf(stderr, "watchdog: a read of %lu ms has not returned within %lu ms; ending the test\n",
                         m_readMs, 2 * m_readMs + 1000);
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }).detach();
    }
    HANDLE m_timer;
    volatile DWORD m_readMs = 0;
};

}  // namespace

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
    KSHANDLE h = ConnectRecord(endpoint, timeoutMs);
    api.KsFreeProtocolParameter(endpoint);
    return h;
}

KSHANDLE TlsDllListener::ConnectRecord(const ProtocolParameter* endpoint, unsigned timeoutMs) {
    DllApi& api = DllApi::Get();
    KSHANDLE h = api.KsConnectTo(endpoint, TRUE, 1);
    if (h == 0) return 0;
    DWORD state = 0;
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

BOOL DllTimedRead(KSHANDLE h, void* buffer, DWORD* count, DWORD timeoutMs) {
    ReadWatchdog::Get().Arm(timeoutMs);
    BOOL ok = DllApi::Get().KsReadData(h, buffer, count, timeoutMs);
    DWORD err = GetLastError();
    ReadWatchdog::Get().Disarm();
    SetLastError(err);
    return ok;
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
    while (got.find(until) == std::string::npos && GetTickCount() - start < timeoutMs) {
        DWORD n = sizeof(buf);
        if (!DllTimedRead(h, buf, &n, 100)) {
            if (GetLastError() == ERROR_TIMEOUT) continue;
            break;
        }
        got.append(buf, n);
    }
    return got;
}
