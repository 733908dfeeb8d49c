// KsCleanUp with host threads still blocked on connections the host left
// open: every blocked call is woken with its stop code, KsCleanUp returns
// only after they have, and the connections go with the library.
#include "tcp/TcpTestFixture.h"

#include <functional>
#include <future>

using namespace tcppeers;

namespace {

struct Outcome {
    BOOL ok = TRUE;
    DWORD error = 0xDEAD;
    DWORD_PTR value = 0xDEAD;  // a handle, for the accept
};

// A call on its own thread; `entering` is set just before the call blocks.
struct BlockedCall {
    BlockedCall(const char* n, std::function<Outcome()> c) : name(n), call(std::move(c)) {}
    const char* name;
    std::function<Outcome()> call;
    std::promise<void> entering;
    std::future<Outcome> result;
};

// Whether the peer's end has been closed: everything the library had sent
// is read first; a reset counts as closed.
bool PeerClosed(SOCKET s, unsigned timeoutMs) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv = {static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
        if (select(0, &set, nullptr, nullptr, &tv) != 1) return false;
        if (recv(s, buf.data(), static_cast<int>(buf.size()), 0) <= 0) return true;
    }
}

// One blocked call of each kind: an accept on a listener (the usual accept
// loop), a read without limit, a write the peer never drains, and a TLS
// handshake the peer never answers.
struct Blocked {
    KSHANDLE listener = 0;
    RawListener peers;
    std::vector<RawSocket> remotes;
    KSHANDLE reader = 0, writer = 0, handshaker = 0;
    std::vector<char> big = std::vector<char>(64u << 20, 'w');
};

}  // namespace

TEST_F(TcpTest, CleanUpWakesEveryBlockedCallWithItsStopCode) {
    Blocked b;
    unsigned short port = 0;
    b.listener = ListenOnFreePort(&port);
    ASSERT_NE(b.listener, 0u);
    for (KSHANDLE* h : {&b.reader, &b.writer, &b.handshaker}) {
        *h = ConnectAndWait(b.peers.Port(), &NewRecorder());
        ASSERT_NE(*h, 0u);
        b.remotes.push_back(b.peers.Accept());
        ASSERT_TRUE(b.remotes.back().valid());
    }

    std::vector<BlockedCall> calls;
    calls.emplace_back("accept", [&] {
                         Outcome o;
                         o.value = api.KsGetConnectionHandle(b.listener);
                         o.error = GetLastError();
                         o.ok = o.value != 0;
                         return o;
                     });
    calls.emplace_back("read", [&] {
                         Outcome o;
                         char buf[64];
                         DWORD n = sizeof(buf);
                         o.ok = api.KsReadData(b.reader, buf, &n, INFINITE);
                         o.error = GetLastError();
                         return o;
                     });
    calls.emplace_back("write", [&] {
                         Outcome o;
                         DWORD n = static_cast<DWORD>(b.big.size());
                         o.ok = api.KsWriteData(b.writer, b.big.data(), &n, 0);
                         o.error = GetLastError();
                         return o;
                     });
    calls.emplace_back("TLS handshake", [&] {
                         Outcome o;
                         o.ok = api.KsSslEnable(b.handshaker, nullptr);
                         return o;
                     });
    for (BlockedCall& c : calls) {
        std::promise<void>* entering = &c.entering;
        auto call = c.call;
        c.result = std::async(std::launch::async, [entering, call] {
            entering->set_value();
            return call();
        });
    }
    for (BlockedCall& c : calls) c.entering.get_future().wait();
    Sleep(300);
    for (BlockedCall& c : calls)
        ASSERT_EQ(c.result.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.name << " did not block";

    DWORD start = GetTickCount();
    auto cleanup = std::async(std::launch::async, [&] { api.KsCleanUp(); });
    bool returned = cleanup.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    DWORD took = GetTickCount() - start;
    EXPECT_TRUE(returned) << "KsCleanUp still waiting after 10 s";
    if (!returned) {
        // Free the calls the way their peers would, so the test can end.
        b.remotes.clear();
        RawSocket late = RawConnect(port);
        cleanup.wait();
    }
    EXPECT_LT(took, 3000u);
    for (BlockedCall& c : calls) {
        ASSERT_EQ(c.result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << c.name << ": KsCleanUp returned before it";
    }
    Outcome accept = calls[0].result.get(), read = calls[1].result.get(), write = calls[2].result.get(),
            tls = calls[3].result.get();
    EXPECT_EQ(accept.value, 0u);
    EXPECT_EQ(accept.error, static_cast<DWORD>(ERROR_NOT_CONNECTED));
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_NOT_CONNECTED));
    EXPECT_FALSE(write.ok);
    EXPECT_EQ(write.error, static_cast<DWORD>(ERROR_FUNCTION_FAILED));
    EXPECT_FALSE(tls.ok);

    // The connections went with the library: their peers see the close.
    for (RawSocket& r : b.remotes) EXPECT_TRUE(PeerClosed(r.get(), 5000)) << "a peer's connection stayed open";
    char buf[4];
    DWORD count = sizeof(buf);
    EXPECT_FALSE(api.KsReadData(b.reader, buf, &count, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
}
