// Loopback TCP through mvksapi.dll and through raw blocking Winsock, in the
// same process and run: throughput (64 KiB writes), 64-byte ping-pong round
// trips, and connections set up and closed. Prints each figure (best of three
// alternating rounds) and the ratio. Then the library's throughput with the
// network data dump on against the same with it off, and how much of the
// traffic the dump files hold.
#include "BenchClock.h"
#include "BenchReport.h"
#include <winsock2.h>
#include <ws2tcpip.h>

#include "mvksapi.h"

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

// Transfers are counted in whole blocks, so each total passed to Throughput must be a multiple of
// this: 256 MiB is 4096 blocks, and the 16 MiB of a dump round is 256.
const size_t kBlock = 64 * 1024;
const size_t kTotal = 256u << 20;
const int kRoundTrips = 5000;
const int kConnections = 200;
// Also the number of dumped pairs, so the wait for the dump files expects 2 x 3 = 6 closing
// entries.
const int kRounds = 3;
// Each round with the dump on is a pair of its own: 16 MiB both ways dumps to
// at most 2 x 256 MiB of text, which the dump's files rotate without loss.
const size_t kDumpTotal = 16u << 20;

using bench::Now;

// Serves socket calls too, since Winsock's last error is the thread's last error on Windows.
// Because it never returns, callers need no error path, and DllListen can end on it without a
// return value.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "tcp_bench: %s failed (error %lu)\n", what, GetLastError());
    std::exit(1);
}

// ---- raw Winsock ----
struct RawPair {
    SOCKET a = INVALID_SOCKET;  // connector
    SOCKET b = INVALID_SOCKET;  // accepted
};

// The address leaves the port at 0, so bind lets the system pick a free one; getsockname then
// reads back which it was. The caller owns the socket.
SOCKET RawListen(unsigned short* port) {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(l, SOMAXCONN) != 0) Fail("raw listen");
    int len = sizeof(addr);
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return l;
}

// One thread can do both ends because the system completes the connect from the listen backlog
// before accept is called. No other connect may be pending on the listener, or accept could return
// the wrong peer.
RawPair RawConnectPair(SOCKET listener, unsigned short port) {
    RawPair p;
    p.a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(p.a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Fail("raw connect");
    p.b = accept(listener, nullptr, nullptr);
    if (p.b == INVALID_SOCKET) Fail("raw accept");
    // The library sets TCP_NODELAY too.
    int one = 1;
    setsockopt(p.a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    setsockopt(p.b, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    return p;
}

// send may take only part of the data, so the loop moves on by what was taken. The cast to int
// holds because callers pass at most one 64 KiB block.
void RawSendAll(SOCKET s, const char* p, size_t n) {
    while (n > 0) {
        int sent = send(s, p, static_cast<int>(n), 0);
        if (sent <= 0) Fail("raw send");
        p += sent;
        n -= static_cast<size_t>(sent);
    }
}

// TCP keeps no message boundaries, so one block can arrive in several pieces. A return of 0 means
// that the peer closed, which counts as a failure here because bytes are still due.
void RawRecvAll(SOCKET s, char* p, size_t n) {
    while (n > 0) {
        int got = recv(s, p, static_cast<int>(n), 0);
        if (got <= 0) Fail("raw recv");
        p += got;
        n -= static_cast<size_t>(got);
    }
}

// ---- the library ----
struct Waiter {
    // Auto-reset: a successful wait clears the signal, so one Waiter serves pair after pair
    // without an explicit reset.
    HANDLE connected = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

// The context is the Waiter's address passed as a DWORD, so that address must fit in 32 bits, and
// the Waiter must outlive the callbacks. main keeps a single one for the whole run.
void CALLBACK OnConnected(KSHANDLE, DWORD event, DWORD context) {
    if (event == CONN_EVENT_CONNECTED) SetEvent(reinterpret_cast<Waiter*>(static_cast<uintptr_t>(context))->connected);
}

struct DllPair {
    KSHANDLE a = 0;  // connector
    KSHANDLE b = 0;  // accepted
};

// Finds a port by letting RawListen pick one and closing that socket at once. Another process can
// take the port before the library listens on it, hence up to ten tries, each with a new port. On
// success the caller owns *rec and must free it; a failed try frees its own.
KSHANDLE DllListen(unsigned short* port, ProtocolParameter** rec) {
    for (int i = 0; i < 10; ++i) {
        unsigned short p;
        closesocket(RawListen(&p));
        ProtocolParameter* r = nullptr;
        if (!KsResolveAddressW(KS_PROTOCOL_TCP, L"127.0.0.1", p, &r)) Fail("KsResolveAddressW");
        KSHANDLE h = KsListenFromW(r);
        if (h != 0) {
            *port = p;
            *rec = r;
            return h;
        }
        KsFreeProtocolParameter(r);
    }
    Fail("KsListenFromW");
}

// Connects to the same address record the listener was opened with, waits for the connected event,
// then takes the accepted end from the listener. Pairs must be made one at a time: the shared
// event says only that a connect finished, not which one.
DllPair DllConnectPair(KSHANDLE listener, ProtocolParameter* rec, Waiter* w) {
    DllPair p;
    p.a = KsConnectTo(rec, TRUE, 1);
    if (p.a == 0) Fail("KsConnectTo");
    KsRegisterConnectionEventsCallback(p.a, CONN_EVENT_CONNECTED, OnConnected,
                                       static_cast<DWORD>(reinterpret_cast<uintptr_t>(w)));
    if (WaitForSingleObject(w->connected, 10000) != WAIT_OBJECT_0) Fail("connected event");
    p.b = KsGetConnectionHandle(listener);
    if (p.b == 0) Fail("KsGetConnectionHandle");
    return p;
}

void DllWriteAll(KSHANDLE h, const char* p, size_t n) {
    DWORD count = static_cast<DWORD>(n);
    if (!KsWriteData(h, p, &count, 0)) Fail("KsWriteData");
}

// count goes in as the room left and comes back as the bytes read, so the loop asks for less each
// time until the block is full.
void DllReadAll(KSHANDLE h, char* p, size_t n) {
    while (n > 0) {
        DWORD count = static_cast<DWORD>(n);
        if (!KsReadData(h, p, &count, 10000)) Fail("KsReadData");
        p += count;
        n -= count;
    }
}

// ---- the three measurements, each a pair (library, raw) ----
template <typename Write, typename Read>
double Throughput(Write write, Read read, size_t total = kTotal) {
    std::vector<char> out(kBlock, 'x');
    std::vector<char> in(kBlock);
    double start = Now();
    // The writer needs its own thread: both ends are in this process, and a blocking write stalls
    // once the buffers fill unless something is reading the other end.
    std::thread writer([&] {
        for (size_t sent = 0; sent < total; sent += kBlock) write(out.data(), kBlock);
    });
    for (size_t got = 0; got < total; got += kBlock) read(in.data(), kBlock);
    writer.join();
    // The result is in millions of bytes per second although totals are in MiB: 256 MiB is 268.4
    // million bytes, so a run of 0.5 s gives about 537 MB/s.
    return static_cast<double>(total) / (Now() - start) / 1e6;
}

// The echo side reads first and the timed side writes first; with the same order on both they
// would wait for each other. One message is in flight at a time, so the figure reflects latency:
// 5000 trips in 0.25 s give 20000 per second.
template <typename ClientWrite, typename ClientRead, typename EchoWrite, typename EchoRead>
double PingPong(ClientWrite cw, ClientRead cr, EchoWrite ew, EchoRead er) {
    char msg[64] = {};
    std::thread echo([&] {
        char buf[64];
        for (int i = 0; i < kRoundTrips; ++i) {
            er(buf, sizeof(buf));
            ew(buf, sizeof(buf));
        }
    });
    double start = Now();
    for (int i = 0; i < kRoundTrips; ++i) {
        cw(msg, sizeof(msg));
        cr(msg, sizeof(msg));
    }
    // Taken before the join so that the echo thread's exit is not timed.
    double elapsed = Now() - start;
    echo.join();
    return kRoundTrips / elapsed;
}

// All figures passed here are rates, so a ratio above 1 means that the library was faster: 450
// against 600 prints 0.75.
void Report(const char* what, const char* unit, double dll, double raw) {
    std::printf("%-34s library %10.1f %-6s raw Winsock %10.1f %-6s ratio %.2f\n", what, dll, unit, raw, unit, dll / raw);
    bench::Figure("tcp_bench", what, dll, unit, "raw Winsock", raw);
}

// ---- the network data dump ----
const wchar_t kProductKey[] = L"Software\\Morvane\\Kestrel 3";
const wchar_t kDumpValue[] = L"DumpNetworkData";

// Sets "DumpNetworkData" for the connections made meanwhile and puts the old value back.
class DumpSwitch {
public:
    // Creates the key if it is missing, because Set only opens it. Writing under
    // HKEY_LOCAL_MACHINE normally takes administrator rights, and without them the program ends
    // here.
    DumpSwitch() {
        HKEY key;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                            &key, nullptr) != ERROR_SUCCESS)
            Fail("opening the product key");
        // Goes in as the room in m_value and comes back as the stored size, which the destructor
        // uses to write the value back.
        m_size = sizeof(m_value);
        m_had = RegQueryValueExW(key, kDumpValue, nullptr, &m_type, reinterpret_cast<BYTE*>(&m_value), &m_size) ==
                ERROR_SUCCESS;
        RegCloseKey(key);
    }
    ~DumpSwitch() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
        // A value that was absent before is deleted rather than left at 0, so the registry ends as
        // it began.
        if (m_had)
            RegSetValueExW(key, kDumpValue, 0, m_type, reinterpret_cast<BYTE*>(&m_value), m_size);
        else
            RegDeleteValueW(key, kDumpValue);
        RegCloseKey(key);
    }
    void Set(DWORD on) {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS ||
            RegSetValueExW(key, kDumpValue, 0, REG_DWORD, reinterpret_cast<BYTE*>(&on), sizeof(on)) != ERROR_SUCCESS)
            Fail("setting DumpNetworkData");
        RegCloseKey(key);
    }

private:
    bool m_had = false;
    DWORD m_type = REG_DWORD;
    DWORD m_value = 0;
    DWORD m_size = 0;
};

// Usually C:\ProgramData\Morvane\Kestrel 3\. The trailing backslash matters, since DumpFiles
// appends file names directly.
std::wstring DumpFolder() {
    wchar_t path[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
    return std::wstring(path) + L"\\Morvane\\Kestrel 3\\";
}

// This process's dump files, rotated ones included.
std::vector<std::wstring> DumpFiles() {
    // Session and process numbers are part of the file names and keep other running processes'
    // dumps out. Process 4321 in session 1 looks for tcp_*-tcp_bench-1-4321_*.txt.
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const std::wstring folder = DumpFolder();
    const std::wstring pattern = folder + L"tcp_*-tcp_bench-" + std::to_wstring(session) + L"-" +
                                 std::to_wstring(GetCurrentProcessId()) + L"_*.txt";
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    // No match is not an error: the list is empty, and main's loop simply looks again.
    if (h == INVALID_HANDLE_VALUE) return out;
    do out.push_back(folder + fd.cFileName);
    while (FindNextFileW(h, &fd));
    FindClose(h);
    return out;
}

// What the dump files say: data bytes dumped, bytes marked as not dumped,
// "CONNECTION CLOSED" entries, file bytes.
struct DumpTally {
    unsigned long long dumped = 0, skipped = 0, fileBytes = 0;
    int closed = 0;
    // Takes one line without its line break. An entry starts with a word containing a dot, then
    // the keyword: for "12.345 WRITE", a tab and "65536", blank is 6 and the dot is at 2, so the
    // line counts and dumped grows by 65536.
    void Line(const std::wstring& line) {
        size_t at = line.find_first_not_of(L' ');
        if (at == std::wstring::npos) return;
        size_t blank = line.find(L' ', at);
        // A first word without a dot ends the parse. If the line has no dot at all, find returns
        // npos, which is also greater than blank.
        if (blank == std::wstring::npos || line.find(L'.', at) > blank) return;  // a hex line
        at = line.find_first_not_of(L' ', blank);
        if (at == std::wstring::npos) return;
        const wchar_t* text = line.c_str() + at;
        // The tab is part of the match, so a longer word that merely starts the same is not taken.
        // wcstoull stops at the first character that is not a digit.
        if (!wcsncmp(text, L"WRITE\t", 6)) dumped += wcstoull(text + 6, nullptr, 10);
        else if (!wcsncmp(text, L"READ\t", 5)) dumped += wcstoull(text + 5, nullptr, 10);
        else if (!wcsncmp(text, L"NOT DUMPED\t", 11)) {
            // The byte count is the number after the first comma; an entry without a comma adds
            // nothing.
            const wchar_t* comma = wcschr(text, L',');
            if (comma) skipped += wcstoull(comma + 1, nullptr, 10);
        } else if (!wcscmp(text, L"CONNECTION CLOSED")) ++closed;
    }
    void File(const std::wstring& path) {
        // Full sharing lets the file be read while a writer still has it open, and lets it be
        // renamed or deleted meanwhile.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return;
        std::vector<wchar_t> buf(1 << 19);
        // Kept across reads, so a line cut by the end of the 1 MiB buffer is joined up again. Text
        // after the last line feed is not parsed, so a half-written entry counts only in a later
        // pass, once it is whole.
        std::wstring line;
        DWORD n = 0;
        while (ReadFile(h, buf.data(), static_cast<DWORD>(buf.size() * sizeof(wchar_t)), &n, nullptr) && n > 0) {
            fileBytes += n;
            for (DWORD i = 0; i < n / sizeof(wchar_t); ++i) {
                if (buf[i] == L'\n') {
                    if (!line.empty() && line.back() == L'\r') line.pop_back();
                    Line(line);
                    line.clear();
                } else {
                    line += buf[i];
                }
            }
        }
        CloseHandle(h);
    }
};

}  // namespace

// Each side has one listener for the whole run. The first pairs serve both throughput and
// ping-pong, so connection set-up stays out of those figures; it is measured by itself at the end.
int main() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    if (KsInit() != 0) Fail("KsInit");

    unsigned short rawPort = 0, dllPort = 0;
    SOCKET rawListener = RawListen(&rawPort);
    ProtocolParameter* rec = nullptr;
    KSHANDLE dllListener = DllListen(&dllPort, &rec);
    Waiter waiter;

    {
        DllPair d = DllConnectPair(dllListener, rec, &waiter);
        RawPair r = RawConnectPair(rawListener, rawPort);
        // Rounds alternate between the two so that load from elsewhere hits both; best of each.
        double dll = 0, raw = 0;
        for (int round = 0; round < kRounds; ++round) {
            dll = std::max(dll, Throughput([&](const char* p, size_t n) { DllWriteAll(d.a, p, n); },
                                           [&](char* p, size_t n) { DllReadAll(d.b, p, n); }));
            raw = std::max(raw, Throughput([&](const char* p, size_t n) { RawSendAll(r.a, p, n); },
                                           [&](char* p, size_t n) { RawRecvAll(r.b, p, n); }));
        }
        Report("throughput, 64 KiB writes, 256 MiB", "MB/s", dll, raw);

        // The best values must start again from 0, or max would keep the MB/s figures and compare
        // them with round trips.
        dll = raw = 0;
        for (int round = 0; round < kRounds; ++round) {
            dll = std::max(dll, PingPong([&](const char* p, size_t n) { DllWriteAll(d.a, p, n); },
                                         [&](char* p, size_t n) { DllReadAll(d.a, p, n); },
                                         [&](const char* p, size_t n) { DllWriteAll(d.b, p, n); },
                                         [&](char* p, size_t n) { DllReadAll(d.b, p, n); }));
            raw = std::max(raw, PingPong([&](const char* p, size_t n) { RawSendAll(r.a, p, n); },
                                         [&](char* p, size_t n) { RawRecvAll(r.a, p, n); },
                                         [&](const char* p, size_t n) { RawSendAll(r.b, p, n); },
                                         [&](char* p, size_t n) { RawRecvAll(r.b, p, n); }));
        }
        Report("ping-pong, 64-byte messages", "rt/s", dll, raw);
        KsCloseConnection(d.a);
        KsCloseConnection(d.b);
        closesocket(r.a);
        closesocket(r.b);
    }

    {
        // The dump on for the pairs of the rounds that measure it; a pair
        // without it beside them.
        DumpSwitch dumpSwitch;
        // The value may have been on before the run, so it is cleared before the plain pair
        // connects; the setting counts at connection time.
        dumpSwitch.Set(0);
        DllPair plain = DllConnectPair(dllListener, rec, &waiter);
        double on = 0, off = 0;
        for (int round = 0; round < kRounds; ++round) {
            dumpSwitch.Set(1);
            DllPair dumped = DllConnectPair(dllListener, rec, &waiter);
            // Back off as soon as the pair is up: this pair keeps its dump, and later connections
            // start without one.
            dumpSwitch.Set(0);
            on = std::max(on, Throughput([&](const char* p, size_t n) { DllWriteAll(dumped.a, p, n); },
                                         [&](char* p, size_t n) { DllReadAll(dumped.b, p, n); }, kDumpTotal));
            // Closing both ends here is what leads to the closing entries that the tally loop
            // below waits for, two per round.
            KsCloseConnection(dumped.a);
            KsCloseConnection(dumped.b);
            off = std::max(off, Throughput([&](const char* p, size_t n) { DllWriteAll(plain.a, p, n); },
                                           [&](char* p, size_t n) { DllReadAll(plain.b, p, n); }, kDumpTotal));
        }
        KsCloseConnection(plain.a);
        KsCloseConnection(plain.b);
        char what[64];
        std::snprintf(what, sizeof(what), "throughput with the data dump, %u MiB", static_cast<unsigned>(kDumpTotal >> 20));
        std::printf("%-34s dump on  %10.1f MB/s   dump off    %10.1f MB/s   ratio %.2f\n", what, on, off, on / off);
        bench::Figure("tcp_bench", what, on, "MB/s", "the same with the data dump off", off);
        // Every file is complete once it has its closing entry.
        DumpTally tally;
        const double wait = Now();
        do {
            // Each pass starts from an empty tally and reads all files again, because they may
            // have grown or rotated; adding to the old sums would count bytes twice. After 120
            // seconds it reports whatever is there.
            tally = DumpTally();
            for (const std::wstring& f : DumpFiles()) tally.File(f);
        } while (tally.closed < 2 * kRounds && Now() - wait < 120);
        // Each byte is written at one end and read at the other, and both ends are dumped: 2 x 3 x
        // 16 MiB = 96 MiB.
        const double moved = 2.0 * kRounds * kDumpTotal;
        std::printf("%-34s %.1f%% of %.0f MiB moved in the files, %.1f%% marked not dumped, %.0f MiB of text\n",
                    "  what the dump files hold", 100.0 * tally.dumped / moved, moved / (1 << 20),
                    100.0 * tally.skipped / moved, tally.fileBytes / 1048576.0);
        bench::Figure("tcp_bench", "traffic the data dump files hold", 100.0 * tally.dumped / moved, "%",
                      "the traffic moved with the dump on", 100.0);
        std::fflush(stdout);
        for (const std::wstring& f : DumpFiles()) DeleteFileW(f.c_str());
    }

    double dll = 0, raw = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Times whole cycles, one after another: connect, accept, close both ends. 200 cycles in
        // 0.1 s give 2000 per second.
        double start = Now();
        for (int i = 0; i < kConnections; ++i) {
            DllPair d = DllConnectPair(dllListener, rec, &waiter);
            KsCloseConnection(d.a);
            KsCloseConnection(d.b);
        }
        dll = std::max(dll, kConnections / (Now() - start));
        start = Now();
        for (int i = 0; i < kConnections; ++i) {
            RawPair r = RawConnectPair(rawListener, rawPort);
            closesocket(r.a);
            closesocket(r.b);
        }
        raw = std::max(raw, kConnections / (Now() - start));
    }
    Report("connections set up and closed", "conn/s", dll, raw);

    // The address record could not go earlier, since every library connect used it. The library's
    // own objects are released before KsCleanUp.
    KsCloseConnection(dllListener);
    KsFreeProtocolParameter(rec);
    closesocket(rawListener);
    KsCleanUp();
    return 0;
}
