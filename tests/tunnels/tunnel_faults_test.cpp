// Faults of the tunnel paths that the library mends: what a service sends
// right behind a reply, a service that never answers, a service that stops
// reading, a caller that stops reading.
#include "TunnelRig.h"

#include "pipe/Channel.h"

#include <algorithm>
#include <atomic>
#include <thread>

using namespace tunneltest;
using namespace tunnelwire;

namespace {

class Faults : public TunnelRig {
protected:
    TunnelLimits Limits() override { return ShortLimits(); }

    static std::string ReplyTo(const Received& r, DWORD connId, DWORD portId = 0) {
        return Frame(Message(r.header.Type, portId, connId, 0, 0, "", r.header.RequestId));
    }
};

// A server in the session that greets first: the service writes the open's
// reply and, in the same write, the greeting and (every other time) the
// close. Each connection must keep its greeting, and see event 1 before 4.
TEST_F(Faults, DataAndCloseRightBehindAnOpenReplyAreKept) {
    std::atomic<DWORD> nextId{100};
    service.SetHook([&](const ServerConnectionPtr& client, const Received& r) {
        if (r.header.Type != PROXYAPI_OPEN || r.header.RequestId == 0) return false;
        const DWORD id = nextId++;
        std::string bytes = ReplyTo(r, id) + Frame(Message(PROXYAPI_DATA, 0, id, 0, 0, "hello " + std::to_string(id)));
        if (id % 2) bytes += Frame(Message(PROXYAPI_CLOSED, 80, id, 0, 0));
        client->SendRaw(bytes.data(), static_cast<DWORD>(bytes.size()));
        return true;
    });
    const int rounds = 100;
    for (int i = 0; i < rounds; ++i) {
        KSHANDLE conn = 0;
        ASSERT_EQ(manager->Connect(80, &conn, FALSE), 0u) << i;
        const DWORD id = 100 + i;
        // Its events so far are held back for this registration; a closed one
        // holds both, which must come out in their order.
        if (id % 2) {
            ASSERT_TRUE(testenv::WaitFor([&] { return manager->HeldBackEvents() == 2; }, 2000)) << i;
        }
        Register(conn);
        const std::string want = "hello " + std::to_string(id);
        char buf[32];
        DWORD n = static_cast<DWORD>(want.size());
        ASSERT_EQ(manager->Read(conn, buf, &n, 2000), 0u) << "round " << i << ": the greeting was dropped";
        EXPECT_EQ(std::string(buf, n), want);
        if (id % 2) {
            ASSERT_TRUE(events.WaitFor(conn, CONN_EVENT_CLOSED, 2000)) << i;
            EXPECT_EQ(events.EventsOf(conn), std::vector<DWORD>({CONN_EVENT_CONNECTED, CONN_EVENT_CLOSED})) << i;
        } else {
            ASSERT_TRUE(events.WaitFor(conn, CONN_EVENT_CONNECTED, 2000)) << i;
            manager->Close(conn);
        }
    }
}

// The same for a listen: its reply and an accepted connection in one write.
TEST_F(Faults, AcceptedRightBehindAListenReplyIsOffered) {
    DWORD nextId = 500;
    service.SetHook([&](const ServerConnectionPtr& client, const Received& r) {
        if (r.header.Type != PROXYAPI_LISTEN) return false;
        std::string bytes = ReplyTo(r, 0, r.header.portId) + Frame(Message(PROXYAPI_ACCEPTED, r.header.portId, nextId++, 0, 0));
        client->SendRaw(bytes.data(), static_cast<DWORD>(bytes.size()));
        return true;
    });
    for (DWORD port = 1000; port < 1050; ++port) {
        const KSHANDLE listener = ListenOn(port);
        KSHANDLE conn = 0;
        ASSERT_EQ(manager->Accept(listener, 2000, &conn), 0u) << port;
        manager->Close(conn);
        manager->Close(listener);
    }
}

// A service that takes a request and never answers: each request ends after
// its limit with ERROR_TIMEOUT, not never.
TEST_F(Faults, SilentServiceEndsListenAndConnectWithTimeout) {
    service.SetHook([](const ServerConnectionPtr&, const Received& r) {
        return r.header.Type == PROXYAPI_LISTEN || r.header.Type == PROXYAPI_OPEN;
    });
    struct Case {
        const char* what;
        std::function<DWORD(KSHANDLE*)> call;
    };
    const Case cases[] = {
        {"listen", [&](KSHANDLE* h) { return manager->Listen(3389, h, FALSE); }},
        {"connect", [&](KSHANDLE* h) { return manager->Connect(80, h, FALSE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<DWORD> result{0xFFFFFFFFu};
        KSHANDLE h = 1;
        const DWORD start = GetTickCount();
        std::thread caller([&] { result = c.call(&h); });
        const bool ended = testenv::WaitFor([&] { return result.load() != 0xFFFFFFFFu; }, 5000);
        if (!ended) service.Server().DropAll();  // frees a caller that would wait for ever
        caller.join();
        ASSERT_TRUE(ended) << "no answer within 5 s from a silent service";
        EXPECT_EQ(result.load(), static_cast<DWORD>(ERROR_TIMEOUT));
        EXPECT_EQ(h, 0u);
        EXPECT_GE(GetTickCount() - start, 550u);
    }
    EXPECT_EQ(manager->ConnectionCount(), 0u);
    EXPECT_EQ(manager->ListenerCount(), 0u);
}

// An open answered after its caller gave up is closed at the service.
TEST_F(Faults, LateOpenReplyIsClosedAtTheService) {
    Received held;
    std::atomic<bool> have{false};
    service.SetHook([&](const ServerConnectionPtr&, const Received& r) {
        if (r.header.Type != PROXYAPI_OPEN) return false;
        held = r;
        have = true;
        return true;
    });
    KSHANDLE h = 0;
    ASSERT_EQ(manager->Connect(80, &h, FALSE), static_cast<DWORD>(ERROR_TIMEOUT));
    ASSERT_TRUE(have.load());
    ASSERT_TRUE(service.SendRawToAll(ReplyTo(held, 4242)));
    ASSERT_TRUE(service.WaitForCount(PROXYAPI_CLOSED, 1, 3000));
    EXPECT_EQ(service.MessagesOfType(PROXYAPI_CLOSED)[0].header.dwConnId, 4242u);
    EXPECT_EQ(manager->ConnectionCount(), 0u);
}

// A service that stops reading: writes are taken until the pipe's outgoing
// queue holds its limit, then a write waits, and after the write limit it
// fails with ERROR_TIMEOUT and count 0. When the service reads again every
// byte that Write reported taken arrives, in order.
TEST_F(Faults, WritesWaitForAStalledServiceAndTimeOut) {
    const KSHANDLE conn = Open(80);
    service.PauseReading(true);
    const std::string chunk = Pattern(64 * 1024, 9);
    std::atomic<unsigned long long> taken{0};
    std::atomic<DWORD> lastResult{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            DWORD n = static_cast<DWORD>(chunk.size());
            DWORD r = manager->Write(conn, chunk.data(), &n);
            if (r != 0) {
                lastResult = r;
                EXPECT_EQ(n, 0u);
                break;
            }
            taken += n;
        }
        done = true;
    });
    ASSERT_TRUE(testenv::WaitFor([&] { return done.load(); }, 10000)) << "a write waited past its limit";
    writer.join();
    EXPECT_EQ(lastResult.load(), static_cast<DWORD>(ERROR_TIMEOUT));
    // The queue's limit, plus what the pipe itself buffers and one message.
    const unsigned long long bound = CChannel::kSendQueueLimit + 1024 * 1024;
    EXPECT_LE(taken.load(), bound) << "Write reported bytes taken that nobody took";
    EXPECT_GE(taken.load(), static_cast<unsigned long long>(CChannel::kSendQueueLimit));
    printf("taken before the stall: %llu bytes\n", taken.load());

    service.PauseReading(false);
    ASSERT_TRUE(testenv::WaitFor([&] {
        unsigned long long got = 0;
        for (const Received& r : service.MessagesOfType(PROXYAPI_DATA)) got += r.bytes.size() - kHeaderSize;
        return got >= taken.load();
    }, 10000));
    unsigned long long got = 0;
    for (const Received& r : service.MessagesOfType(PROXYAPI_DATA)) {
        EXPECT_EQ(r.bytes.substr(kHeaderSize), chunk);
        got += r.bytes.size() - kHeaderSize;
    }
    EXPECT_EQ(got, taken.load());
    // Writable again.
    DWORD n = 4;
    EXPECT_EQ(manager->Write(conn, "more", &n), 0u);
}

// A stall limit long enough for a slow start and a read's own wait.
class SlowReader : public Faults {
protected:
    TunnelLimits Limits() override { return SlowReaderLimits(); }
    static TunnelLimits SlowReaderLimits() {
        TunnelLimits l = ShortLimits();
        l.readerStallMs = 4000;
        return l;
    }
};

// The service sends faster than the caller reads: the library stops taking
// from the pipe while one connection holds its limit, so the service's
// sender waits and this process's memory does not grow; a slow reader gets
// every byte in order, and is never cut off. Every read waits less than the
// stall limit: a read that makes room must wake the library at once, not
// leave it to its own time-out.
TEST_F(SlowReader, SlowReaderHoldsTheServiceAndGetsEveryByte) {
    const TunnelLimits limits = SlowReaderLimits();
    const KSHANDLE conn = Open(80);
    const DWORD id = service.ConnIdOfOpen(0);
    const size_t total = 24u * 1024 * 1024, piece = 64 * 1024;
    const std::string data = Pattern(total, 11);
    std::atomic<size_t> sent{0};
    // A first piece of half a message and a little more, so the message that
    // fills the queue takes it 33,768 bytes past its limit.
    const size_t first = piece / 2 + 1000;
    std::thread sender([&] {
        for (size_t off = 0, n = first; off < total; off += n, n = std::min(piece, total - off)) {
            if (!service.Data(id, data.substr(off, n))) break;
            sent = off + n;
        }
    });
    // Nobody reads for a while (under the stall limit): the sender is held.
    Sleep(700);
    const size_t sentWhileStalled = sent.load();
    const DWORD queued = manager->QueuedBytes(conn);
    printf("while nobody read: %zu bytes sent, %lu queued\n", sentWhileStalled, static_cast<unsigned long>(queued));
    EXPECT_LE(queued, limits.recvQueueBytes + piece);
    EXPECT_LT(sentWhileStalled, total / 2) << "the library took everything from the pipe";
    // Then it reads, very slowly at first: a few bytes at a time, for a
    // while under the stall limit, so the queue stays above its limit.
    std::string got;
    got.reserve(total);
    std::vector<char> buf(256 * 1024);
    const DWORD readWaitMs = limits.readerStallMs / 4;
    for (const DWORD start = GetTickCount(); GetTickCount() - start < 1000;) {
        DWORD n = 16;
        ASSERT_EQ(manager->Read(conn, buf.data(), &n, readWaitMs), 0u);
        got.append(buf.data(), n);
        Sleep(10);
    }
    ASSERT_LT(got.size(), piece / 2) << "the slow phase read the queue below its limit";
    while (got.size() < total) {
        DWORD n = got.size() < 8u * 1024 * 1024 ? 64 * 1024 : static_cast<DWORD>(buf.size());
        DWORD r = manager->Read(conn, buf.data(), &n, readWaitMs);
        ASSERT_EQ(r, 0u) << "after " << got.size() << " bytes";
        got.append(buf.data(), n);
        EXPECT_LE(manager->QueuedBytes(conn), limits.recvQueueBytes + piece);
        if (got.size() < 8u * 1024 * 1024) Sleep(1);
    }
    sender.join();
    EXPECT_TRUE(got == data) << "bytes differ";
    EXPECT_TRUE(manager->OwnsHandle(conn));
    EXPECT_EQ(service.Count(PROXYAPI_CLOSED), 0u);
}

// A caller that stops reading one connection, or reads it by a trickle:
// after the stall limit in all that connection is closed (logged, event 4,
// its queued bytes still read) and the other connections of the session go
// on. What the trickle takes does not buy it more time.
TEST_F(Faults, ReaderThatStopsOrTricklesIsCutOffAndTheOthersGoOn) {
    struct Case {
        const char* what;
        DWORD bytesPerRead;  // 0: never reads
    };
    for (const Case& c : {Case{"stops", 0}, Case{"trickles", 64}}) {
        SCOPED_TRACE(c.what);
        const KSHANDLE stuck = Open(80);
        const KSHANDLE other = Open(81);
        Register(stuck);
        const DWORD stuckId = service.ConnIdOfOpen(service.Count(PROXYAPI_OPEN) - 2);
        const DWORD otherId = service.ConnIdOfOpen(service.Count(PROXYAPI_OPEN) - 1);
        const size_t closedBefore = service.Count(PROXYAPI_CLOSED);
        const std::string piece = Pattern(64 * 1024, 12);
        std::atomic<bool> stop{false};
        std::atomic<bool> cut{false};
        std::string trickled;
        std::thread trickle([&] {
            // 64 bytes every 100 ms until the cut or the end of the case.
            std::vector<char> b(64);
            while (c.bytesPerRead != 0 && !stop && !cut) {
                DWORD n = c.bytesPerRead;
                if (manager->Read(stuck, b.data(), &n, 100) == 0) trickled.append(b.data(), n);
                cut = !events.EventsOf(stuck).empty() && events.EventsOf(stuck).back() == CONN_EVENT_CLOSED;
                Sleep(100);
            }
        });
        std::thread sender([&] {
            // Enough for the limit, then one more message for the other connection.
            for (int i = 0; i < 80 && !stop; ++i) service.Data(stuckId, piece);
            service.Data(otherId, "still here");
        });
        char buf[16];
        DWORD n = 10;
        const DWORD start = GetTickCount();
        const DWORD read = manager->Read(other, buf, &n, 10000);
        const DWORD waited = GetTickCount() - start;
        printf("reader that %s: the other connection waited %lu ms\n", c.what, static_cast<unsigned long>(waited));
        stop = true;
        trickle.join();
        if (read != 0) {
            // Frees the sender the library still holds back.
            std::vector<char> big(1024 * 1024);
            for (DWORD m = static_cast<DWORD>(big.size()); manager->Read(stuck, big.data(), &m, 1000) == 0;
                 m = static_cast<DWORD>(big.size())) {
            }
        }
        sender.join();
        ASSERT_EQ(read, 0u) << "the other connection was held past the stall limit";
        EXPECT_EQ(std::string(buf, n), "still here");
        EXPECT_GE(waited, ShortLimits().readerStallMs - 100);
        EXPECT_LT(waited, ShortLimits().readerStallMs + 3000);
        ASSERT_TRUE(events.WaitFor(stuck, CONN_EVENT_CLOSED, 3000));
        ASSERT_TRUE(service.WaitForCount(PROXYAPI_CLOSED, closedBefore + 1, 3000));
        EXPECT_EQ(service.MessagesOfType(PROXYAPI_CLOSED)[closedBefore].header.dwConnId, stuckId);
        bool logged = false;
        for (const SessionLogCapture::Line& l : capture.Lines())
            logged = logged || (l.level == LOG_ERROR && l.text.find(L"not enough was read for") != std::wstring::npos);
        EXPECT_TRUE(logged);
        // What was queued is still read, then the end.
        const DWORD queued = manager->QueuedBytes(stuck);
        EXPECT_GE(queued, ShortLimits().recvQueueBytes / 2);
        std::string rest;
        std::vector<char> big(1024 * 1024);
        for (;;) {
            DWORD m = static_cast<DWORD>(big.size());
            if (manager->Read(stuck, big.data(), &m, 1000) != 0) break;
            rest.append(big.data(), m);
        }
        EXPECT_EQ(rest.size(), queued);
        EXPECT_FALSE(manager->OwnsHandle(stuck));
        manager->Close(other);
    }
}

}  // namespace

namespace {

// A write reports success once its message is queued for the pipe; the end of
// the manager (KsCleanUp, a session's end) still writes what was queued.
TEST_F(Faults, QueuedWritesStillReachTheServiceWhenTheManagerEnds) {
    const KSHANDLE conn = Open(80);
    const std::string chunk = Pattern(256 * 1024, 21);
    const int count = 12;
    for (int i = 0; i < count; ++i) {
        DWORD n = static_cast<DWORD>(chunk.size());
        ASSERT_EQ(manager->Write(conn, chunk.data(), &n), 0u);
    }
    manager.reset();
    const unsigned long long want = static_cast<unsigned long long>(count) * chunk.size();
    unsigned long long got = 0;
    testenv::WaitFor([&] {
        got = 0;
        for (const Received& r : service.MessagesOfType(PROXYAPI_DATA)) got += r.bytes.size() - kHeaderSize;
        return got >= want;
    }, 5000);
    EXPECT_EQ(got, want) << "queued writes were dropped";
}

}  // namespace
