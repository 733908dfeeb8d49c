// KsReadData and KsWriteData: codes, counts, the time-out rule, peer close,
// large writes, and calls blocked while their connection is closed.
#include "tcp/TcpTestFixture.h"

#include <atomic>
#include <future>

using namespace tcppeers;

namespace {

// A library connector joined to a plain Winsock peer socket.
struct RawPeered {
    RawListener listener;
    RawSocket peer;
    // Zero means no connection: Join treats a zero handle as a failed connect and leaves peer
    // unset.
    KSHANDLE h = 0;
    // A reference, so the recorder lives outside this struct and is not destroyed with it.
    EventRecorder& events = NewRecorder();
};

// Connects first and accepts second on one thread, which works because TCP completes a connection
// in the listener's backlog before anyone accepts it. Failures are recorded with EXPECT and
// returned as false, since ASSERT cannot be used in a function that returns a value; callers wrap
// the call in ASSERT_TRUE.
bool Join(RawPeered* c) {
    c->h = ConnectAndWait(c->listener.Port(), &c->events);
    EXPECT_NE(c->h, 0u) << c->events.Describe();
    if (c->h == 0) return false;
    c->peer = c->listener.Accept();
    EXPECT_TRUE(c->peer.valid());
    return c->peer.valid();
}

}  // namespace

TEST_F(TcpTest, ReadOfHundredThatGetsFortyReturnsFortyAfterTheTimeOut) {
    RawPeered c;
    ASSERT_TRUE(Join(&c));
    std::vector<char> forty = Pattern(7, 40);
    ASSERT_TRUE(RawSendAll(c.peer.get(), forty.data(), forty.size()));
    std::vector<char> buf(100);
    // In and out: 100 bytes are asked for here, and the call replaces that with the 40 it
    // delivered.
    DWORD count = 100;
    DWORD start = GetTickCount();
    // A marker value, so that the 0 checked below must have been set by the call and is not left
    // over from earlier.
    SetLastError(0xDEAD);
    ASSERT_TRUE(api.KsReadData(c.h, buf.data(), &count, 400));
    DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(GetLastError(), 0u);
    ASSERT_EQ(count, 40u);
    EXPECT_EQ(FirstMismatch(forty, std::vector<char>(buf.begin(), buf.begin() + 40)), -1);
    // The bounds are loose on purpose: 300 against a time-out of 400 leaves room for the coarse
    // tick counter, and 5000 for a busy machine.
    EXPECT_GE(elapsed, 300u) << "returned before a wait timed out";
    EXPECT_LT(elapsed, 5000u);
}

TEST_F(TcpTest, ReadCodesWithNothingWaiting) {
    RawPeered c;
    ASSERT_TRUE(Join(&c));
    char buf[16];
    struct Case {
        const char* name;
        void* buffer;
        bool nullCount;
        DWORD count;
        DWORD timeout;
        DWORD code;
    } cases[] = {
        {"time-out 0", buf, false, 16, 0, ERROR_TIMEOUT},
        {"time-out 50", buf, false, 16, 50, ERROR_TIMEOUT},
        {"count 0", buf, false, 0, 0, ERROR_NOT_CONNECTED},
        {"null buffer", nullptr, false, 16, 0, ERROR_NOT_CONNECTED},
        {"null count", buf, true, 0, 0, ERROR_NOT_CONNECTED},
    };
    for (const Case& k : cases) {
        DWORD count = k.count;
        SetLastError(0xDEAD);
        // The null-count case passes no pointer at all, so its count check below holds trivially.
        EXPECT_FALSE(api.KsReadData(c.h, k.buffer, k.nullCount ? nullptr : &count, k.timeout)) << k.name;
        EXPECT_EQ(GetLastError(), k.code) << k.name;
        EXPECT_EQ(count, k.count) << k.name << ": the count is left alone";
    }
    // Still usable afterwards.
    ASSERT_TRUE(RawSendAll(c.peer.get(), "xyz", 3));
    std::vector<char> got;
    // These three bytes show that ERROR_NOT_CONNECTED above was only the answer to bad arguments;
    // the connection was up all along.
    EXPECT_EQ(ReadExactly(c.h, 3, &got), 0u);
}

TEST_F(TcpTest, PeerCloseGivesTheBufferedBytesThenNotReady) {
    RawPeered c;
    ASSERT_TRUE(Join(&c));
    std::vector<char> tail = Pattern(8, 1000);
    ASSERT_TRUE(RawSendAll(c.peer.get(), tail.data(), tail.size()));
    // Closes only the sending direction: the 1000 bytes already queued still go out ahead of the
    // end of stream, and the socket itself stays open.
    shutdown(c.peer.get(), SD_SEND);

    // The close may be reported before or after the last bytes are read.
    std::vector<char> buf(4000);
    DWORD count = 4000;
    ASSERT_TRUE(api.KsReadData(c.h, buf.data(), &count, 2000));
    ASSERT_EQ(count, 1000u);
    EXPECT_EQ(FirstMismatch(tail, std::vector<char>(buf.begin(), buf.begin() + 1000)), -1);
    // Asked twice to show that the code persists and is not reported just once.
    for (int i = 0; i < 2; ++i) {
        // Set again on each pass, so that 4000 afterwards means the failed read did not touch it.
        count = 4000;
        SetLastError(0xDEAD);
        EXPECT_FALSE(api.KsReadData(c.h, buf.data(), &count, 2000));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
        EXPECT_EQ(count, 4000u);
    }
    ASSERT_TRUE(c.events.WaitFor(CONN_EVENT_CLOSED, 10000)) << c.events.Describe();
    EXPECT_EQ(State(c.h), CONN_EVENT_CLOSED);
    // Leaves time for a second, unwanted closed event to turn up before the count is checked.
    Sleep(100);
    EXPECT_EQ(c.events.Count(CONN_EVENT_CLOSED), 1) << c.events.Describe();
}

TEST_F(TcpTest, WriteRefusesNothingToSendAndIgnoresItsFourthArgument) {
    RawPeered c;
    ASSERT_TRUE(Join(&c));
    DWORD count = 0;
    SetLastError(0xDEAD);
    EXPECT_FALSE(api.KsWriteData(c.h, "abc", &count, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
    // A valid length again, so the null buffer is the only thing left to refuse.
    count = 3;
    EXPECT_FALSE(api.KsWriteData(c.h, nullptr, &count, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
    EXPECT_FALSE(api.KsWriteData(c.h, "abc", nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FUNCTION_FAILED));

    for (DWORD fourth : {0u, 1u, 0xFFFFFFFFu}) {
        count = 3;
        SetLastError(0xDEAD);
        EXPECT_TRUE(api.KsWriteData(c.h, "abc", &count, fourth));
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_EQ(count, 3u);
    }
    // Three accepted writes of 3 bytes make 9.
    std::vector<char> got = RawRecv(c.peer.get(), 9);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcabcabc");
}

TEST_F(TcpTest, SixteenMebibyteWritesArriveWhole) {
    const size_t kSize = 16u << 20;
    std::vector<char> data = Pattern(9, kSize);

    // To a plain Winsock peer.
    RawPeered c;
    ASSERT_TRUE(Join(&c));
    // The peer has to drain while the write runs: the write blocks once the buffers between the
    // two ends are full, so receiving afterwards on this thread could hang.
    auto received = std::async(std::launch::async, [&] { return RawRecv(c.peer.get(), kSize); });
    DWORD count = static_cast<DWORD>(kSize);
    ASSERT_TRUE(api.KsWriteData(c.h, data.data(), &count, 0)) << GetLastError();
    EXPECT_EQ(count, kSize);
    EXPECT_EQ(FirstMismatch(data, received.get()), -1);

    // Between two library connections, in both directions at once.
    DllPair pair;
    ASSERT_TRUE(MakeDllPair(&pair));
    std::vector<char> back = Pattern(10, kSize);
    auto toAccepted = std::async(std::launch::async, [&] { return WriteAll(pair.connector, data.data(), kSize); });
    auto toConnector = std::async(std::launch::async, [&] { return WriteAll(pair.accepted, back.data(), kSize); });
    // Declared before the future whose thread fills atAccepted: locals are destroyed in reverse
    // order, and a future from std::async waits for its thread, so the vector outlives the
    // writing.
    std::vector<char> atAccepted, atConnector;
    auto readAccepted = std::async(std::launch::async, [&] { return ReadExactly(pair.accepted, kSize, &atAccepted); });
    // The fourth transfer runs on this thread beside the three started above, so both directions
    // are written and drained at the same time.
    EXPECT_EQ(ReadExactly(pair.connector, kSize, &atConnector), 0u);
    // Must come before atAccepted is compared, because the other thread may still be filling it
    // until then.
    EXPECT_EQ(readAccepted.get(), 0u);
    EXPECT_EQ(toAccepted.get(), 0u);
    EXPECT_EQ(toConnector.get(), 0u);
    EXPECT_EQ(FirstMismatch(data, atAccepted), -1);
    EXPECT_EQ(FirstMismatch(back, atConnector), -1);
}

TEST_F(TcpTest, CloseReleasesBlockedReadAndWrite) {
    RawPeered c;
    ASSERT_TRUE(Join(&c));
    // A read that waits without limit, and a write the peer never drains.
    auto read = std::async(std::launch::async, [&] {
        char buf[64];
        DWORD count = sizeof(buf);
        BOOL ok = api.KsReadData(c.h, buf, &count, INFINITE);
        // The last error is kept per thread, so it has to be picked up here and handed back with
        // the result.
        return std::make_pair(ok, GetLastError());
    });
    // 64 MiB, or 67108864 bytes, meant to be far more than the socket buffers take while the peer
    // reads nothing.
    const DWORD kBig = 64u << 20;
    std::vector<char> big(kBig, 'w');
    std::atomic<DWORD> count{kBig};
    auto write = std::async(std::launch::async, [&] {
        DWORD n = kBig;
        BOOL ok = api.KsWriteData(c.h, big.data(), &n, 0);
        count = n;
        return std::make_pair(ok, GetLastError());
    });
    Sleep(500);
    // A wait of zero only polls: timeout means the call is still running.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "read did not block";
    ASSERT_EQ(write.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "write did not block";

    api.KsCloseConnection(c.h);
    EXPECT_EQ(GetLastError(), 0u);
    // A bounded wait, so a call that was not released is reported here before get() could block on
    // it.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = read.get();
    EXPECT_FALSE(r.first);
    // The two calls end with different codes for the same close: ERROR_NOT_CONNECTED for the read,
    // ERROR_FUNCTION_FAILED for the write.
    EXPECT_EQ(r.second, static_cast<DWORD>(ERROR_NOT_CONNECTED));
    auto w = write.get();
    EXPECT_FALSE(w.first);
    EXPECT_EQ(w.second, static_cast<DWORD>(ERROR_FUNCTION_FAILED));
    EXPECT_EQ(count.load(), kBig) << "a stopped write leaves the count alone";
}
