// ksnc: netcat over mvksapi.dll's exports. Standard input goes to the
// connection, the connection to standard output; ends when the peer closes
// (or, with -q, when standard input ends).
#include "KsncOptions.h"
#include "Progress.h"
#include "Sha256.h"

#include "mvksapi.h"

#include <rpc.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

const DWORD kBlock = 64 * 1024;
// A read fills its whole count unless a wait times out: short waits hand
// partial blocks on promptly.
const DWORD kReadWaitMs = 20;

struct Direction {
    volatile LONGLONG bytes = 0;  // read by the progress line while it grows
    Sha256 hash;
    LARGE_INTEGER first = {};
    LARGE_INTEGER last = {};
};

struct Session {
    KsncOptions options;
    KSHANDLE conn = 0;
    HANDLE hConnectDone = nullptr;  // set on CONNECTED or FAILED
    volatile LONG connected = 0;
    volatile LONG stdinEnded = 0;
    volatile LONG stdinFailed = 0;
    Direction sent;
    Direction received;
};

const char* EventName(DWORD event) {
    switch (event) {
    case CONN_EVENT_CONNECTED: return "CONNECTED";
    case CONN_EVENT_CLOSED: return "CLOSED";
    case CONN_EVENT_ERROR: return "ERROR";
    case CONN_EVENT_REFUSED: return "REFUSED";
    case CONN_EVENT_FAILED: return "FAILED";
    default: return "?";
    }
}

void CALLBACK OnEvent(KSHANDLE h, DWORD event, DWORD context) {
    Session* s = reinterpret_cast<Session*>(static_cast<uintptr_t>(context));
    if (s->options.verbose) std::fprintf(stderr, "ksnc: conn=0x%08lx %s (%lu)\n", h, EventName(event), event);
    if (event == CONN_EVENT_CONNECTED) InterlockedExchange(&s->connected, 1);
    if (event == CONN_EVENT_CONNECTED || event == CONN_EVENT_FAILED) SetEvent(s->hConnectDone);
}

DWORD Context(Session* s) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(s)); }

void Stamp(Direction* d) {
    QueryPerformanceCounter(&d->last);
    if (d->first.QuadPart == 0) d->first = d->last;
}

bool WriteOut(const char* data, DWORD n) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (n > 0) {
        DWORD written = 0;
        if (!WriteFile(out, data, n, &written, nullptr) || written == 0) return false;
        data += written;
        n -= written;
    }
    return true;
}

unsigned long __stdcall StdinToConnection(void* arg) {
    Session* s = static_cast<Session*>(arg);
    std::vector<char> buf(kBlock);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(in, buf.data(), kBlock, &n, nullptr) || n == 0) break;  // end of input
        DWORD count = n;
        if (!KsWriteData(s->conn, buf.data(), &count, 0)) {
            std::fprintf(stderr, "ksnc: write failed, error %lu\n", GetLastError());
            InterlockedExchange(&s->stdinFailed, 1);
            break;
        }
        s->sent.hash.Add(buf.data(), n);
        InterlockedExchangeAdd64(&s->sent.bytes, n);
        Stamp(&s->sent);
    }
    InterlockedExchange(&s->stdinEnded, 1);
    return 0;
}

// 0 when the peer closed, 1 on an error or an idle time-out, 3 when stdin ended with -q.
int ConnectionToStdout(Session* s) {
    std::vector<char> buf(kBlock);
    DWORD idleSince = GetTickCount();
    for (;;) {
        if (s->options.closeOnEof && s->stdinEnded) return 3;
        DWORD count = kBlock;
        if (KsReadData(s->conn, buf.data(), &count, kReadWaitMs)) {
            s->received.hash.Add(buf.data(), count);
            InterlockedExchangeAdd64(&s->received.bytes, count);
            Stamp(&s->received);
            if (!WriteOut(buf.data(), count)) {
                std::fprintf(stderr, "ksnc: cannot write standard output, error %lu\n", GetLastError());
                return 1;
            }
            idleSince = GetTickCount();
            continue;
        }
        DWORD err = GetLastError();
        if (err == ERROR_NOT_READY) return 0;  // the peer closed
        // A tunnel whose far side closed answers "not connected" once drained.
        if (err == ERROR_NOT_CONNECTED && !s->options.session.empty()) return 0;
        if (err != ERROR_TIMEOUT) {
            std::fprintf(stderr, "ksnc: read failed, error %lu\n", err);
            return 1;
        }
        if (s->options.idleTimeoutMs != INFINITE && GetTickCount() - idleSince >= s->options.idleTimeoutMs) {
            std::fprintf(stderr, "ksnc: nothing arrived for %lu ms\n", s->options.idleTimeoutMs);
            return 1;
        }
    }
}

// Copies a path into a fixed field of the TLS record (the parser bounds its length).
void CopyPath(WCHAR (&field)[260], const std::wstring& path) {
    path.copy(field, 259);
    field[path.size() < 259 ? path.size() : 259] = L'\0';
}

// Runs the TLS handshake on an established connection; false closes it.
bool StartTls(Session* s, KSHANDLE h) {
    const KsncOptions& o = s->options;
    static SslParameters params;  // large: kept off the stack
    ZeroMemory(&params, sizeof params);
    params.bReverseRole = o.reverseRole;
    params.bMutualAuth = o.mutualAuth;
    params.bCheckHostName = o.checkHostName;
    CopyPath(params.szCertificateFile, o.certFile);
    CopyPath(params.szPrivateKeyFile, o.keyFile);
    CopyPath(params.szChainFile, o.chainFile);
    CopyPath(params.szCAFile, o.caFile);
    CopyPath(params.szCRLFile, o.crlFile);
    if (!KsSslEnable(h, &params)) {
        std::fprintf(stderr, "ksnc: TLS handshake or peer verification failed\n");
        return false;
    }
    if (o.verbose) {
        static SslVersionInfo info;
        if (KsSslGetVersion(h, &info))
            std::fprintf(stderr, "ksnc: TLS %ls, cipher %ls\n", info.szProtocol, info.szCipherName);
        WCHAR cn[260];
        DWORD needed = 0;
        if (KsSslGetPeerCertificateCN(h, cn, 260, &needed)) std::fprintf(stderr, "ksnc: peer certificate name %ls\n", cn);
    }
    return true;
}

KSHANDLE Open(Session* s) {
    const KsncOptions& o = s->options;
    ProtocolParameter* rec = nullptr;
    const bool tunnel = !o.session.empty();
    const wchar_t* host = tunnel ? o.session.c_str() : o.listen ? L"127.0.0.1" : o.host.c_str();
    if (!KsResolveAddressW(tunnel ? KS_PROTOCOL_TUNNEL : KS_PROTOCOL_TCP, host, o.port, &rec)) {
        std::fprintf(stderr, "ksnc: cannot resolve %ls, error %lu\n", host, GetLastError());
        return 0;
    }
    KSHANDLE h = 0;
    if (o.listen) {
        KSHANDLE listener = KsListenFromW(rec);
        if (listener == 0) {
            std::fprintf(stderr, "ksnc: cannot listen on port %lu, error %lu\n", o.port, GetLastError());
        } else {
            if (o.verbose) {
                KsRegisterConnectionEventsCallback(listener, CONN_EVENT_CONNECTED | CONN_EVENT_CLOSED, OnEvent,
                                                   Context(s));
                std::fprintf(stderr, "ksnc: listening on port %lu (conn=0x%08lx)\n", o.port, listener);
            }
            h = KsGetConnectionHandle(listener);
            if (h == 0) std::fprintf(stderr, "ksnc: accept failed, error %lu\n", GetLastError());
            KsCloseConnection(listener);  // one connection, like nc -l
            if (h != 0) KsRegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED, OnEvent, Context(s));
        }
    } else if (tunnel) {
        // A synchronous tunnel connect returns once the service has connected.
        h = KsConnectTo(rec, FALSE, o.attempts);
        if (h == 0) std::fprintf(stderr, "ksnc: cannot connect to port %lu in session %ls, error %lu\n", o.port, host,
                                 GetLastError());
        else KsRegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED, OnEvent, Context(s));
    } else {
        h = KsConnectTo(rec, TRUE, o.attempts);
        if (h == 0) {
            std::fprintf(stderr, "ksnc: cannot connect, error %lu\n", GetLastError());
        } else {
            DWORD all = CONN_EVENT_CONNECTED | CONN_EVENT_CLOSED | CONN_EVENT_ERROR | CONN_EVENT_REFUSED |
                        CONN_EVENT_FAILED;
            KsRegisterConnectionEventsCallback(h, all, OnEvent, Context(s));
            WaitForSingleObject(s->hConnectDone, INFINITE);
            if (!s->connected) {
                std::fprintf(stderr, "ksnc: cannot connect to %ls:%lu\n", host, o.port);
                KsCloseConnection(h);
                h = 0;
            }
        }
    }
    KsFreeProtocolParameter(rec);
    if (h != 0 && o.tls && !StartTls(s, h)) {
        KsCloseConnection(h);
        h = 0;
    }
    return h;
}

// --transit: the library relays every transit connection by itself; this
// only keeps it loaded until standard input ends.
int RelayTransit(const KsncOptions& o) {
    GUID guid;
    if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(o.transit.c_str())), &guid) != RPC_S_OK) {
        std::fprintf(stderr, "ksnc: bad session GUID %ls\n", o.transit.c_str());
        return 2;
    }
    // The relay finds a connection's session, and the session's physical
    // side, in the session table: it is filled by the subscription.
    KsStartNotification();
    SessionInfo info;
    const DWORD start = GetTickCount();
    while (!KsGetSessionInfoW(&guid, &info)) {
        if (GetTickCount() - start > 10000) {
            std::fprintf(stderr, "ksnc: the session service does not know session %ls\n", o.transit.c_str());
            return 1;
        }
        Sleep(50);
    }
    if (!KsListenForTransitConnectionEx(KS_PROTOCOL_TUNNEL, guid, o.port)) {
        std::fprintf(stderr, "ksnc: cannot listen for transit connections in session %ls, error %lu\n",
                     o.transit.c_str(), GetLastError());
        return 1;
    }
    if (o.verbose)
        std::fprintf(stderr, "ksnc: relaying transit connections on port %lu of session %ls (id %lu)\n", o.port,
                     o.transit.c_str(), info.SessionId);
    std::vector<char> buf(kBlock);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD n = 0;
    while (ReadFile(in, buf.data(), kBlock, &n, nullptr) && n != 0) {
    }
    return 0;
}

void PrintDirection(const char* what, Direction* d) {
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    double seconds = static_cast<double>(d->last.QuadPart - d->first.QuadPart) / static_cast<double>(freq.QuadPart);
    const unsigned long long bytes = static_cast<unsigned long long>(d->bytes);
    double mbps = seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
    std::fprintf(stderr, "ksnc: %s %llu bytes sha256 %s in %.3f s (%.1f MB/s)\n", what, bytes, d->hash.Hex().c_str(),
                 seconds, mbps);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args;
    for (int i = 1; argv && i < argc; ++i) args.emplace_back(argv[i]);
    if (argv) LocalFree(argv);

    static Session s;  // callbacks may reach it until KsCleanUp
    std::wstring error;
    if (!ParseKsncOptions(args, &s.options, &error)) {
        std::fprintf(stderr, "ksnc: %ls\n%ls", error.c_str(), KsncUsage());
        return 2;
    }
    if (s.options.help) {
        std::fprintf(stdout, "%ls", KsncUsage());
        return 0;
    }
    s.hConnectDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD init = KsInit();
    if (init != 0) {
        std::fprintf(stderr, "ksnc: KsInit failed, 0x%lx\n", init);
        return 1;
    }
    if (!s.options.transit.empty()) {
        const int rc = RelayTransit(s.options);
        KsCleanUp();
        std::fflush(stderr);
        ExitProcess(static_cast<UINT>(rc));
    }
    s.conn = Open(&s);
    if (s.conn == 0) {
        KsCleanUp();
        return 1;
    }
    HANDLE pump = CreateThread(nullptr, 0, StdinToConnection, &s, 0, nullptr);
    // For a person at a terminal; a program reading standard error gets none.
    std::unique_ptr<Progress> progress;
    if (!s.options.quiet && Progress::StderrIsTerminal()) {
        progress.reset(new Progress(&s.sent.bytes, &s.received.bytes));
        if (!progress->Start()) progress.reset();
    }
    int rc = ConnectionToStdout(&s);
    progress.reset();
    if (rc == 3) rc = 0;
    if (s.stdinFailed) rc = 1;

    // Closing stops a write still blocked; KsCleanUp waits for it to leave.
    KsCloseConnection(s.conn);
    KsCleanUp();
    if (s.options.summary) {
        PrintDirection("sent", &s.sent);
        PrintDirection("received", &s.received);
    }
    std::fflush(stderr);
    // The stdin thread may sit in ReadFile for good; the process ends without it.
    (void)pump;
    ExitProcess(static_cast<UINT>(rc));
}
