// The same work through mvksapi.dll: connections from KsConnectTo and
// KsGetConnectionHandle, TLS from KsSslEnable, data through KsWriteData and
// KsReadData; and the same transfer over the library's plain TCP.
#include "bench_common.h"

#include "mvksapi.h"

#include <cstring>
#include <thread>
#include <vector>

namespace bench {

namespace {

// wcsncpy writes no terminator when the text fills all 259 characters, so the last element is set
// by hand. A longer path is cut short.
void SetField(WCHAR (&field)[260], const std::wstring& value) {
    wcsncpy(field, value.c_str(), 259);
    field[259] = L'\0';
}

// Closes whatever was opened, also after an Open that failed halfway; 0 means no handle. It must
// not be copied, or the handles would be closed twice, and it must be destroyed before the DllRun
// whose destructor calls KsCleanUp.
struct Pair {
    KSHANDLE client = 0, server = 0;
    ~Pair() {
        if (client) KsCloseConnection(client);
        if (server) KsCloseConnection(server);
    }
};

class DllRun {
public:
    // On failure it leaves behind what it already obtained; the destructor releases that and skips
    // members still 0 or null.
    bool Start(std::string* why) {
        if (KsInit() != 0) return Fail(why, "KsInit failed");
        if (!KsResolveAddressW(KS_PROTOCOL_TCP, L"127.0.0.1", FreePort(), &m_endpoint))
            return Fail(why, "KsResolveAddressW failed");
        m_listener = KsListenFromW(m_endpoint);
        if (m_listener == 0) return Fail(why, "KsListenFromW failed");
        memset(&m_server, 0, sizeof(m_server));
        SetField(m_server.szCertificateFile, CertDir() + L"server.pem");
        SetField(m_server.szPrivateKeyFile, CertDir() + L"server.key");
        return true;
    }
    ~DllRun() {
        if (m_listener) KsCloseConnection(m_listener);
        if (m_endpoint) KsFreeProtocolParameter(m_endpoint);
        KsCleanUp();
    }

    // A connected pair; with tls, then TLS both sides and one byte from the server.
    bool Open(Pair* p, bool tls, std::string* why, double* seconds = nullptr) {
        p->client = KsConnectTo(m_endpoint, TRUE, 1);
        if (p->client == 0) return Fail(why, "KsConnectTo failed");
        DWORD state = 0;
        // Polls with a 1 ms sleep, at most 5000 times, so a connect gets at least about five
        // seconds. State 0 means keep waiting; anything else but connected fails at once.
        for (int i = 0; i < 5000 && state != CONN_EVENT_CONNECTED; ++i) {
            if (!KsGetConnectionState(p->client, &state) || (state != 0 && state != CONN_EVENT_CONNECTED))
                return Fail(why, "connect failed");
            if (state != CONN_EVENT_CONNECTED) Sleep(1);
        }
        if (state != CONN_EVENT_CONNECTED) return Fail(why, "connect timed out");
        p->server = KsGetConnectionHandle(m_listener);
        if (p->server == 0) return Fail(why, "KsGetConnectionHandle failed");
        if (!tls) return true;
        // Starts after the TCP connect, so the sum holds only TLS and the first byte.
        double t0 = Now();
        bool serverOk = false;
        // Each side of a handshake waits for messages from the other, so the two blocking calls
        // need two threads.
        std::thread t([&] {
            serverOk = KsSslEnable(p->server, &m_server) != 0;
            char b = 1;
            DWORD n = 1;
            if (serverOk) serverOk = KsWriteData(p->server, &b, &n, 0) != 0;
        });
        bool clientOk = KsSslEnable(p->client, nullptr) != 0;
        char b = 0;
        DWORD n = 1;
        if (clientOk) clientOk = KsReadData(p->client, &b, &n, 10000) != 0 && n == 1;
        // Joined before any return, even when the client failed, because the thread uses this
        // call's locals.
        t.join();
        // Adds rather than assigns, so DllTls can sum many handshakes in one variable.
        if (seconds) *seconds += Now() - t0;
        if (!clientOk || !serverOk) return Fail(why, "KsSslEnable or the first byte failed");
        return true;
    }

private:
    static bool Fail(std::string* why, const char* text) {
        // The first reason is kept, so a later failure does not hide the cause.
        if (why->empty()) *why = text;
        return false;
    }
    ProtocolParameter* m_endpoint = nullptr;
    KSHANDLE m_listener = 0;
    SslParameters m_server;
};

// bytes one way from the connector to the accepted end, in writes and reads of chunk bytes.
unsigned long long Transfer(const Pair& p, unsigned long long bytes, unsigned chunk, double* seconds) {
    unsigned long long got = 0;
    double t1 = Now();
    std::thread writer([&] {
        std::vector<char> buf(chunk, 'x');
        for (unsigned long long sent = 0; sent < bytes;) {
            // The last write is shortened to what remains: 150000 bytes in chunks of 65536 go as
            // 65536, 65536 and 18928.
            DWORD n = static_cast<DWORD>(bytes - sent < chunk ? bytes - sent : chunk);
            if (!KsWriteData(p.client, buf.data(), &n, 0)) break;
            sent += n;
        }
    });
    std::vector<char> buf(chunk);
    while (got < bytes) {
        DWORD n = chunk;
        // A failed read only ends the loop; callers see it because got falls short of bytes.
        if (!KsReadData(p.server, buf.data(), &n, 10000)) break;
        got += n;
    }
    writer.join();
    *seconds = Now() - t1;
    return got;
}

}  // namespace

Figures DllTls(unsigned long long bytes, unsigned chunk, int handshakes) {
    Figures f;
    DllRun run;
    if (!run.Start(&f.note)) return f;
    double hsTime = 0;
    int done = 0;
    for (int i = 0; i < handshakes; ++i) {
        // Scoped to the loop, so each pair is closed before the next opens.
        Pair p;
        if (run.Open(&p, true, &f.note, &hsTime)) ++done;
    }
    Pair p;
    bool ok = run.Open(&p, true, &f.note);
    double xferTime = 0;
    unsigned long long got = ok ? Transfer(p, bytes, chunk, &xferTime) : 0;
    f.ok = ok && done == handshakes && got == bytes;
    if (!f.ok && f.note.empty()) f.note = "a transfer fell short";
    f.mibPerSec = static_cast<double>(got) / 1048576.0 / xferTime;
    // done / hsTime is a rate over the summed TLS time: 50 handshakes in 0.1 s give 500. With none
    // requested the division is skipped.
    f.handshakesPerSec = handshakes > 0 ? done / hsTime : 0;
    return f;
}

Figures DllTcp(unsigned long long bytes, unsigned chunk) {
    Figures f;
    DllRun run;
    if (!run.Start(&f.note)) return f;
    Pair p;
    // Without TLS, Open returns right after the accept, so only the transfer is timed and the
    // handshake figure stays 0.
    bool ok = run.Open(&p, false, &f.note);
    double xferTime = 0;
    unsigned long long got = ok ? Transfer(p, bytes, chunk, &xferTime) : 0;
    f.ok = ok && got == bytes;
    if (!f.ok && f.note.empty()) f.note = "a transfer fell short";
    f.mibPerSec = static_cast<double>(got) / 1048576.0 / xferTime;
    return f;
}

}  // namespace bench
