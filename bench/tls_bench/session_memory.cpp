// Memory per TLS session: private committed bytes of the process with many
// sessions established, less the same connections without TLS. Through the
// library, and for raw OpenSSL sessions on plain sockets as the baseline.
#include "bench_common.h"

#include "mvksapi.h"

#include <openssl/ssl.h>

#include <cstring>
#include <thread>
#include <vector>

namespace bench {

// What Task Manager calls the commit size: every private page committed.
double CommittedBytes() {
    double total = 0;
    MEMORY_BASIC_INFORMATION mbi;
    const char* p = nullptr;
    while (VirtualQuery(p, &mbi, sizeof(mbi)) == sizeof(mbi)) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += static_cast<double>(mbi.RegionSize);
        const char* next = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= p) break;
        p = next;
    }
    return total;
}

namespace {

struct DllPair {
    KSHANDLE client = 0, server = 0;
};

bool WriteAll(KSHANDLE h, const char* data, DWORD count) {
    DWORD n = count;
    return KsWriteData(h, data, &n, 0) && n == count;
}

bool ReadAll(KSHANDLE h, char* data, DWORD count) {
    for (DWORD got = 0; got < count;) {
        DWORD n = count - got;
        if (!KsReadData(h, data + got, &n, 10000)) return false;
        got += n;
    }
    return true;
}

// bytes each way, in 64 KiB writes, the two directions one after the other.
bool Exchange(const DllPair& p, unsigned bytes) {
    std::vector<char> out(65536, 'x'), in(65536);
    for (KSHANDLE from : {p.client, p.server}) {
        KSHANDLE to = from == p.client ? p.server : p.client;
        bool wrote = true;
        std::thread writer([&] {
            for (unsigned sent = 0; sent < bytes && wrote; sent += 65536)
                wrote = WriteAll(from, out.data(), bytes - sent < 65536 ? bytes - sent : 65536);
        });
        bool read = true;
        for (unsigned got = 0; got < bytes && read; got += 65536)
            read = ReadAll(to, in.data(), bytes - got < 65536 ? bytes - got : 65536);
        writer.join();
        if (!wrote || !read) return false;
    }
    return true;
}

}  // namespace

bool DllSessionMemory(int pairs, unsigned bulkBytes, SessionMemory* m) {
    if (KsInit() != 0) return false;
    ProtocolParameter* endpoint = nullptr;
    KSHANDLE listener = 0;
    bool ok = KsResolveAddressW(KS_PROTOCOL_TCP, L"127.0.0.1", FreePort(), &endpoint) &&
              (listener = KsListenFromW(endpoint)) != 0;
    SslParameters server;
    memset(&server, 0, sizeof(server));
    wcsncpy(server.szCertificateFile, (CertDir() + L"server.pem").c_str(), 259);
    wcsncpy(server.szPrivateKeyFile, (CertDir() + L"server.key").c_str(), 259);
    auto open = [&](DllPair* p) {
        p->client = KsConnectTo(endpoint, TRUE, 1);
        DWORD state = 0;
        for (int i = 0; p->client && i < 5000 && state != CONN_EVENT_CONNECTED; ++i) {
            if (!KsGetConnectionState(p->client, &state)) break;
            if (state != CONN_EVENT_CONNECTED) Sleep(1);
        }
        p->server = state == CONN_EVENT_CONNECTED ? KsGetConnectionHandle(listener) : 0;
        return p->server != 0;
    };
    auto tls = [&](const DllPair& p) {
        bool serverOk = false;
        std::thread t([&] { serverOk = KsSslEnable(p.server, &server) != 0; });
        bool clientOk = KsSslEnable(p.client, nullptr) != 0;
        t.join();
        char b = 1;
        return clientOk && serverOk && WriteAll(p.client, &b, 1) && ReadAll(p.server, &b, 1) &&
               WriteAll(p.server, &b, 1) && ReadAll(p.client, &b, 1);
    };
    auto close = [](std::vector<DllPair>& ps) {
        for (DllPair& p : ps) {
            if (p.client) KsCloseConnection(p.client);
            if (p.server) KsCloseConnection(p.server);
            p = DllPair();
        }
        Sleep(300);  // the connections' threads end
    };
    std::vector<DllPair> ps(static_cast<size_t>(pairs));
    // One pair first, so what the library sets up once is not counted.
    {
        std::vector<DllPair> first(1);
        ok = ok && open(&first[0]) && tls(first[0]) && Exchange(first[0], bulkBytes);
        close(first);
    }
    // A round of as many connections as measured: the library's cache then
    // holds as many parked threads at every measurement below, and they are
    // not counted as the sessions' memory.
    for (DllPair& p : ps) ok = ok && open(&p);
    close(ps);
    double base = CommittedBytes();
    for (DllPair& p : ps) ok = ok && open(&p);
    Sleep(300);
    double tcp = CommittedBytes();
    close(ps);
    for (DllPair& p : ps) ok = ok && open(&p) && tls(p);
    Sleep(300);
    double afterHandshake = CommittedBytes();
    for (DllPair& p : ps) ok = ok && Exchange(p, bulkBytes);
    Sleep(300);
    double afterBulk = CommittedBytes();
    close(ps);
    if (listener) KsCloseConnection(listener);
    if (endpoint) KsFreeProtocolParameter(endpoint);
    KsCleanUp();
    const double sessions = 2.0 * pairs;
    m->tcpConnectionKiB = (tcp - base) / 1024 / sessions;
    m->afterHandshakeKiB = (afterHandshake - tcp) / 1024 / sessions;
    m->afterBulkKiB = (afterBulk - tcp) / 1024 / sessions;
    return ok;
}

}  // namespace bench
