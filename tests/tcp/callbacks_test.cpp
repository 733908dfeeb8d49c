// Connection callbacks: late delivery, one callback per event (lowest address
// first), registration rules, and closing a connection from its own callback.
#include "tcp/TcpTestFixture.h"

#include <atomic>
#include <mutex>
#include <vector>

using namespace tcppeers;

namespace {

// The tests here connect through the library, mostly to a raw peer socket, and watch events arrive
// on the library's own threads through recorders or small context structs. A context travels as a
// DWORD, so a pointer to it is cast down and back, which relies on 32-bit addresses. Contexts a
// late event could still reach are allocated and never freed. Because registrations go by function
// address, a test that needs several callbacks on one handle uses separate RecordEventAt
// instances. Closing the raw peer is what makes the library raise CLOSED.
struct ClosingContext {
    std::atomic<int> calls{0};
    std::atomic<DWORD> closeError{0xDEAD};
    // Starts at a value no measured close should reach, so the test can poll it to learn that
    // KsCloseConnection has returned; closeError is stored just before it.
    std::atomic<DWORD> closeMs{0xFFFFFFFF};
    // Holds the last error of the state query made after the close, not a connection state.
    std::atomic<DWORD> stateAfterClose{0};
};

void CALLBACK CloseFromCallback(KSHANDLE h, DWORD event, DWORD context) {
    ClosingContext* c = reinterpret_cast<ClosingContext*>(static_cast<uintptr_t>(context));
    // The event is tested first, so calls counts CLOSED events alone. The first one sees 0 and
    // goes on; a second would be turned back but still counted, which the test's check for exactly
    // 1 depends on.
    if (event != CONN_EVENT_CLOSED || c->calls++ != 0) return;
    DllApi& api = DllApi::Get();
    DWORD start = GetTickCount();
    api.KsCloseConnection(h);
    // Read straight after the close, before another call can change the thread's last error.
    c->closeError = GetLastError();
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms.
    c->closeMs = GetTickCount() - start;
    DWORD state = 0;
    api.KsGetConnectionState(h, &state);
    c->stateAfterClose = GetLastError();
}

}  // namespace

TEST_F(TcpTest, LateDeliveryOnAConnectedSocket) {
    RawListener peer;
    EventRecorder& first = NewRecorder();
    KSHANDLE h = ConnectAndWait(peer.Port(), &first);
    ASSERT_NE(h, 0u);
    // Late delivery goes by the state the connection has at registration, so that state must read
    // CONNECTED first.
    ASSERT_TRUE(testenv::WaitFor([&] { return State(h) == CONN_EVENT_CONNECTED; }, 5000));

    EventRecorder& late = NewRecorder();
    // A marker value, so that the 0 checked below must have been set by the registration itself.
    SetLastError(0xDEAD);
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, CONN_EVENT_CONNECTED | CONN_EVENT_CLOSED,
                                                       RecordEventAt<1>, late.Context()));
    EXPECT_EQ(GetLastError(), 0u);
    ASSERT_TRUE(late.WaitFor(CONN_EVENT_CONNECTED, 5000));
    // Gives a duplicate or an unwanted CLOSED time to show up before the count is checked.
    Sleep(200);
    auto seen = late.Events();
    ASSERT_EQ(seen.size(), 1u) << late.Describe();
    EXPECT_EQ(seen[0].handle, h);
    EXPECT_NE(seen[0].threadId, GetCurrentThreadId()) << "delivered on a thread of its own";

    // A mask that does not hold the state delivers nothing.
    EventRecorder& quiet = NewRecorder();
    // A different function makes this a registration of its own instead of a mask change on
    // RecordEventAt<1>.
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, CONN_EVENT_FAILED, RecordEventAt<2>, quiet.Context()));
    Sleep(200);
    EXPECT_EQ(quiet.Total(), 0) << quiet.Describe();
}

TEST_F(TcpTest, RegistrationRules) {
    RawListener peer;
    EventRecorder& events = NewRecorder();
    KSHANDLE h = ConnectAndWait(peer.Port(), &events);
    ASSERT_NE(h, 0u);

    EventRecorder& ctxA = NewRecorder();
    EventRecorder& ctxB = NewRecorder();
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED, RecordEventAt<3>, ctxA.Context()));
    SetLastError(0xDEAD);
    EXPECT_FALSE(api.KsRegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED, RecordEventAt<3>, ctxB.Context()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FUNCTION_FAILED)) << "same callback, same mask";

    // Another mask replaces the mask and keeps the first context.
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, CONN_EVENT_CONNECTED, RecordEventAt<3>, ctxB.Context()));
    // The connection is already up, so the new mask brings a late CONNECTED; its arrival at ctxA,
    // not ctxB, shows which context was kept.
    ASSERT_TRUE(ctxA.WaitFor(CONN_EVENT_CONNECTED, 5000)) << ctxA.Describe();
    EXPECT_EQ(ctxB.Total(), 0);

    SetLastError(0xDEAD);
    EXPECT_FALSE(api.KsRegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(TcpTest, OnlyTheLowerAddressIsCalledWhenTwoMasksMatch) {
    RawListener peer;
    Record rec = LoopbackRecord(peer.Port());
    KSHANDLE h = api.KsConnectTo(rec.get(), TRUE, 1);
    ASSERT_NE(h, 0u);
    // Polling the state avoids registering a recorder here, which would compete with the two
    // callbacks under test.
    ASSERT_TRUE(testenv::WaitFor([&] { return State(h) == CONN_EVENT_CONNECTED; }, 10000));
    RawSocket remote = peer.Accept();
    ASSERT_TRUE(remote.valid());

    KsConnectionCallback a = RecordEventAt<4>;
    KsConnectionCallback b = RecordEventAt<5>;
    EventRecorder& atA = NewRecorder();
    EventRecorder& atB = NewRecorder();
    // The masks differ but both hold CLOSED, so the one event matches both registrations.
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED, b, atB.Context()));
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED | CONN_EVENT_FAILED, a, atA.Context()));
    remote.reset();

    // The order of the two functions in memory is not fixed by the source, so the expected winner
    // is worked out at run time.
    bool aIsLower = reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    EventRecorder& lower = aIsLower ? atA : atB;
    EventRecorder& higher = aIsLower ? atB : atA;
    ASSERT_TRUE(lower.WaitFor(CONN_EVENT_CLOSED, 10000)) << lower.Describe() << " / " << higher.Describe();
    Sleep(200);
    EXPECT_EQ(lower.Total(), 1) << lower.Describe();
    EXPECT_EQ(higher.Total(), 0) << higher.Describe();
}

TEST_F(TcpTest, CloseFromInsideItsOwnCallbackReturnsAtOnce) {
    RawListener peer;
    Record rec = LoopbackRecord(peer.Port());
    KSHANDLE h = api.KsConnectTo(rec.get(), TRUE, 1);
    ASSERT_NE(h, 0u);
    ClosingContext& ctx = *new ClosingContext;  // the library may call it until KsCleanUp
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED, CloseFromCallback,
                                                       static_cast<DWORD>(reinterpret_cast<uintptr_t>(&ctx))));
    RawSocket remote = peer.Accept();
    ASSERT_TRUE(remote.valid());
    // A close that races the connect's completion reads as a failed connect.
    ASSERT_TRUE(testenv::WaitFor([&] { return State(h) == CONN_EVENT_CONNECTED; }, 10000));
    remote.reset();
    ASSERT_TRUE(testenv::WaitFor([&] { return ctx.closeMs.load() != 0xFFFFFFFF; }, 10000));
    EXPECT_EQ(ctx.closeError.load(), 0u);
    // A close that waited for the running callback to end would be waiting for itself.
    EXPECT_LT(ctx.closeMs.load(), 1000u);
    EXPECT_EQ(ctx.stateAfterClose.load(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(ctx.calls.load(), 1);
    // The library still works afterwards.
    EventRecorder& events = NewRecorder();
    EXPECT_NE(ConnectAndWait(peer.Port(), &events), 0u);
}

namespace {

// Blocks in the CLOSED callback until released; tells when it got there.
struct BlockingContext {
    // Both events are manual-reset, so once set they stay set and can be waited on again.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

void CALLBACK BlockOnClosed(KSHANDLE, DWORD event, DWORD context) {
    if (event != CONN_EVENT_CLOSED) return;
    BlockingContext* c = reinterpret_cast<BlockingContext*>(static_cast<uintptr_t>(context));
    SetEvent(c->entered);
    // The limit frees the library's thread even if the test stops at a failed assertion before
    // setting release.
    WaitForSingleObject(c->release, 30000);
}

}  // namespace

// Callbacks run on the completion port's workers, and a blocked one holds
// its own connection and one worker: with more callbacks blocked than there
// are processors (so workers at the start), other connections still connect,
// carry data and close.
TEST_F(TcpTest, BlockedCallbacksHoldOnlyTheirOwnConnections) {
    const int kBlocked = 20;
    RawListener peer;
    std::vector<KSHANDLE> blocked;
    std::vector<BlockingContext*> contexts;
    for (int i = 0; i < kBlocked; ++i) {
        EventRecorder& events = NewRecorder();
        KSHANDLE h = ConnectAndWait(peer.Port(), &events);
        ASSERT_NE(h, 0u) << "blocked connection " << i;
        RawSocket peerSide = peer.Accept();
        BlockingContext* ctx = new BlockingContext;  // the library may call it until KsCleanUp
        ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED, BlockOnClosed,
                                                           static_cast<DWORD>(reinterpret_cast<uintptr_t>(ctx))));
        peerSide.reset();
        blocked.push_back(h);
        contexts.push_back(ctx);
    }
    for (int i = 0; i < kBlocked; ++i) {
        ASSERT_EQ(WaitForSingleObject(contexts[i]->entered, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
            << "blocked connection " << i << " never got its CLOSED";
    }

    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u);
    for (int i = 0; i < 20; ++i) {
        auto pairs = ConnectPairs(listener, port, 2);
        ASSERT_EQ(pairs.size(), 2u) << "round " << i;
        std::vector<char> data = Pattern(static_cast<uint32_t>(i), 300), got;
        ASSERT_EQ(WriteAll(pairs[0].first, data.data(), data.size()), 0u);
        ASSERT_EQ(ReadExactly(pairs[0].second, data.size(), &got), 0u);
        EXPECT_EQ(got, data);
        for (auto& p : pairs) {
            api.KsCloseConnection(p.first);
            EXPECT_EQ(GetLastError(), 0u);
            api.KsCloseConnection(p.second);
            EXPECT_EQ(GetLastError(), 0u);
        }
    }
    for (int i = 0; i < kBlocked; ++i) {
        DWORD state = 0;
        EXPECT_TRUE(api.KsGetConnectionState(blocked[i], &state));
        SetEvent(contexts[i]->release);
        api.KsCloseConnection(blocked[i]);
        EXPECT_EQ(GetLastError(), 0u);
    }
}

namespace {

// Callbacks of one connection: how many run at once, and the order they ran in.
struct SerialContext {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::mutex lock;
    std::vector<int> order;
};
SerialContext* g_serial = nullptr;

template <int N>
void CALLBACK CountOverlap(KSHANDLE, DWORD, DWORD) {
    SerialContext& c = *g_serial;
    int now = ++c.inside;
    for (int seen = c.most; now > seen && !c.most.compare_exchange_weak(seen, now);) {
    }
    Sleep(20);  // long enough for a second worker to come in beside it
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.order.push_back(N);
    }
    --c.inside;
}

}  // namespace

// Late deliveries queue behind each other: one callback of a connection at a
// time, in the order they were registered.
TEST_F(TcpTest, CallbacksOfOneConnectionRunOneAtATimeInOrder) {
    RawListener peer;
    EventRecorder& events = NewRecorder();
    KSHANDLE h = ConnectAndWait(peer.Port(), &events);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(testenv::WaitFor([&] { return State(h) == CONN_EVENT_CONNECTED; }, 5000));
    static SerialContext ctx;  // the library may call it until KsCleanUp
    g_serial = &ctx;
    const KsConnectionCallback callbacks[] = {CountOverlap<0>, CountOverlap<1>, CountOverlap<2>, CountOverlap<3>,
                                              CountOverlap<4>, CountOverlap<5>, CountOverlap<6>, CountOverlap<7>};
    for (KsConnectionCallback cb : callbacks) {
        ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(h, CONN_EVENT_CONNECTED, cb, 0));
    }
    ASSERT_TRUE(testenv::WaitFor(
        [&] {
            std::lock_guard<std::mutex> guard(ctx.lock);
            return ctx.order.size() == 8;
        },
        10000));
    EXPECT_EQ(ctx.most.load(), 1) << "callbacks of one connection ran at the same time";
    std::lock_guard<std::mutex> guard(ctx.lock);
    EXPECT_EQ(ctx.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}
