// How deep the library's threads go into the stack they reserve, with the
// heaviest work a host does in a callback: a TLS handshake with mutual
// authentication and data through it, on the connect and listen threads.
// The reservation (kThreadStackReservation) must leave the host most of it.
#include "common/Thread.h"
#include "helpers/DllApi.h"
#include "helpers/TestEnv.h"
#include "helpers/TlsCerts.h"
#include "helpers/TlsDll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The stack of the calling thread: [bottom, top).
struct StackRange {
    uintptr_t bottom;
    uintptr_t top;
};

// The reservation that holds this frame, from its base to its end.
StackRange CurrentStack() {
    MEMORY_BASIC_INFORMATION mbi;
    VirtualQuery(__builtin_frame_address(0), &mbi, sizeof(mbi));
    const uintptr_t base = reinterpret_cast<uintptr_t>(mbi.AllocationBase);
    uintptr_t end = base;
    while (VirtualQuery(reinterpret_cast<const void*>(end), &mbi, sizeof(mbi)) &&
           reinterpret_cast<uintptr_t>(mbi.AllocationBase) == base)
        end = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    return {base, end};
}

// The lowest address of the stack that can be read and written (above the
// guard pages; on Windows the committed part grows as it is touched).
uintptr_t LowestUsable(const StackRange& s) {
    uintptr_t p = s.bottom;
    MEMORY_BASIC_INFORMATION mbi;
    while (p < s.top && VirtualQuery(reinterpret_cast<const void*>(p), &mbi, sizeof(mbi))) {
        if (mbi.State == MEM_COMMIT && (mbi.Protect & PAGE_GUARD) == 0 && (mbi.Protect & PAGE_READWRITE) != 0)
            return p;
        p = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return s.top;
}

struct Depth {
    std::atomic<size_t> atEntry{0};  // the library's frames below the callback
    std::atomic<size_t> deepest{0};  // the deepest the thread went, callback work included
    std::atomic<size_t> reserved{0};  // the thread's whole stack reservation
    std::atomic<bool> ok{false};
    std::atomic<bool> done{false};
};

// Zeroes the unused stack below the caller, runs work, then finds the
// lowest word the work wrote.
template <typename Work>
void Measure(Depth* d, Work work) {
    const StackRange s = CurrentStack();
    d->reserved = s.top - s.bottom;
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    d->atEntry = s.top - here;
    uintptr_t low = LowestUsable(s);
    const uintptr_t paintEnd = here - 2048;  // this function's own frame stays
    if (paintEnd > low) memset(reinterpret_cast<void*>(low), 0, paintEnd - low);
    d->ok = work();
    low = LowestUsable(s);
    while (low < here && *reinterpret_cast<const volatile DWORD*>(low) == 0) low += sizeof(DWORD);
    d->deepest = s.top - low;
    d->done = true;
}

const size_t kChunk = 16 * 1024;

bool Exchange(KSHANDLE h, bool sendFirst) {
    DllApi& api = DllApi::Get();
    std::vector<char> out(kChunk, 'x'), in(kChunk);
    auto send = [&] {
        DWORD n = kChunk;
        return api.KsWriteData(h, out.data(), &n, 0) != FALSE;
    };
    auto receive = [&] {
        size_t got = 0;
        while (got < kChunk) {
            DWORD n = static_cast<DWORD>(kChunk - got);
            if (!api.KsReadData(h, in.data() + got, &n, 10000)) return false;
            got += n;
        }
        return in == out;
    };
    return sendFirst ? send() && receive() : receive() && send();
}

struct Sides {
    Depth client, server;
    SslParameters clientParams = tlscerts::Client("ca.pem", true, "client.pem", "client.key");
    SslParameters serverParams = tlscerts::Server("server.pem", "server.key", "ca.pem", true, "crl.pem");
    KSHANDLE listener = 0;
    std::atomic<KSHANDLE> accepted{0};
};
Sides* g_sides = nullptr;

// On the connector's connect thread: the client's handshake, then data.
void CALLBACK OnConnectorEvent(KSHANDLE h, DWORD event, DWORD) {
    if (event != CONN_EVENT_CONNECTED || g_sides->client.done) return;
    Measure(&g_sides->client, [&] { return DllApi::Get().KsSslEnable(h, &g_sides->clientParams) && Exchange(h, true); });
}

// On the listen thread: the accept, the server's handshake, then data.
void CALLBACK OnListenerEvent(KSHANDLE, DWORD event, DWORD) {
    if (event != CONN_EVENT_CONNECTED || g_sides->server.done) return;
    Measure(&g_sides->server, [&] {
        DllApi& api = DllApi::Get();
        KSHANDLE a = api.KsGetConnectionHandle(g_sides->listener);
        g_sides->accepted = a;
        return a != 0 && api.KsSslEnable(a, &g_sides->serverParams) && Exchange(a, false);
    });
}

}  // namespace

TEST(ThreadStack, ATlsHandshakeInsideACallbackUsesLittleOfTheReservation) {
    ASSERT_TRUE(tlscerts::Available()) << "certificate set missing: the tls_certs fixture makes it";
    DllApi& api = DllApi::Get();
    ASSERT_EQ(api.KsInit(), 0u);
    Sides* sides = new Sides;  // callbacks may run until KsCleanUp
    g_sides = sides;
    TlsDllListener listener;
    ASSERT_TRUE(listener.Listen());
    sides->listener = listener.Handle();
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(sides->listener, CONN_EVENT_CONNECTED, OnListenerEvent, 0));
    ProtocolParameter* rec = nullptr;
    ASSERT_TRUE(api.KsResolveAddressW(KS_PROTOCOL_TCP, L"127.0.0.1", listener.Port(), &rec));
    KSHANDLE connector = api.KsConnectTo(rec, TRUE, 1);
    api.KsFreeProtocolParameter(rec);
    ASSERT_NE(connector, 0u);
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(connector, CONN_EVENT_CONNECTED, OnConnectorEvent, 0));
    ASSERT_TRUE(testenv::WaitFor([&] { return sides->client.done && sides->server.done; }, 30000));
    EXPECT_TRUE(sides->client.ok) << "client side failed";
    EXPECT_TRUE(sides->server.ok) << "server side failed";

    const size_t reservation = kThreadStackReservation;
    for (const auto& [name, d] : {std::pair<const char*, const Depth&>{"connector (connect thread)", sides->client},
                                  std::pair<const char*, const Depth&>{"listener (listen thread)", sides->server}}) {
        std::printf("%s: %zu bytes of library frames at the callback, %zu bytes deepest with the TLS work; "
                    "reservation %zu (the thread has %zu)\n",
                    name, d.atEntry.load(), d.deepest.load(), reservation, d.reserved.load());
        // The thread got the library's reservation, not the host's default
        // (2 MiB in this MinGW test program); Wine raises any stack to 1 MiB.
        EXPECT_LE(d.reserved.load(), std::max<size_t>(reservation, 1024 * 1024)) << name;
        EXPECT_LT(d.atEntry.load(), 8u * 1024) << name;
        // Room for the host: the heaviest work measured stays under a quarter.
        EXPECT_LT(d.deepest.load(), reservation / 4) << name;
    }
    api.KsCloseConnection(connector);
    if (sides->accepted) api.KsCloseConnection(sides->accepted);
    api.KsCleanUp();
}
