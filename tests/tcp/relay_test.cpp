// The transit relay between two live tunnel connections of a connection
// manager, each on a scripted tunnel pipe: nothing moves before the start,
// chunk sizes per direction as the far sides receive them, the stop before
// the closes, and a failed write that ends the stream right there.
#include "tunnels/TunnelRig.h"

#include "connmgr/ConnectionManager.h"
#include "connmgr/TunnelManagerRef.h"
#include "tcp/TransmitterConnection.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace tunneltest;

namespace {

// The manager's own data calls, each one recorded; writes to one handle can
// be made to fail.
class RecordingCalls : public IRelayDataCalls {
public:
    struct Call {
        char op;  // 'r', 'w', 'c'
        KSHANDLE handle;
        DWORD count;  // bytes asked for (read) or handed in (write)
        bool ok;
    };
    explicit RecordingCalls(CConnectionManager& cm) : m_cm(cm) {}

    BOOL ReadData(KSHANDLE h, void* buffer, DWORD* count, DWORD timeoutMs) override {
        const DWORD asked = *count;
        testenv::Signal* starting = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (h == m_watchHandle) std::swap(starting, m_readStarting);
        }
        if (starting) starting->Set();
        const DWORD code = m_cm.ReadData(h, buffer, count, timeoutMs);
        Add(Call{'r', h, asked, code == 0});
        SetLastError(code);
        return code == 0;
    }
    BOOL WriteData(KSHANDLE h, const void* buffer, DWORD* count) override {
        const DWORD n = *count;
        DWORD code;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            code = (h == m_failHandle && m_failsLeft > 0) ? m_failCode : 0;
            if (code) --m_failsLeft;
        }
        if (code) {
            *count = 0;
        } else {
            code = m_cm.WriteData(h, buffer, count);
        }
        Add(Call{'w', h, n, code == 0});
        SetLastError(code);
        return code == 0;
    }
    void CloseConnection(KSHANDLE h) override {
        Add(Call{'c', h, 0, true});
        m_cm.CloseConnection(h);
    }

    // Set once, right before the next read of h begins.
    void AnnounceNextRead(KSHANDLE h, testenv::Signal* starting) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_watchHandle = h;
        m_readStarting = starting;
    }
    void FailWrites(KSHANDLE h, int times, DWORD code) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_failHandle = h;
        m_failsLeft = times;
        m_failCode = code;
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    size_t ReadsOf(KSHANDLE h) {
        size_t n = 0;
        for (const Call& c : Calls()) n += (c.op == 'r' && c.handle == h) ? 1 : 0;
        return n;
    }

private:
    void Add(const Call& c) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(c);
    }
    CConnectionManager& m_cm;
    std::mutex m_lock;
    std::vector<Call> m_calls;
    KSHANDLE m_watchHandle = 0;
    testenv::Signal* m_readStarting = nullptr;
    KSHANDLE m_failHandle = 0;
    int m_failsLeft = 0;
    DWORD m_failCode = 0;
};

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        g_pLogger = &capture;
        cm.SetTunnelLimits(limits);
        ASSERT_TRUE(upperService.Start());
        ASSERT_TRUE(lowerService.Start());
        upper = Open(upperName, 3389);
        lower = Open(lowerName, 5000);
        ASSERT_NE(upper, 0u);
        ASSERT_NE(lower, 0u);
    }
    void TearDown() override {
        relay.reset();
        cm.Stop();
        upperService.Stop();
        lowerService.Stop();
        g_pLogger = nullptr;
    }
    KSHANDLE Open(const std::wstring& text, DWORD port) {
        ProtocolParameter p = TunnelRecord(text, port);
        KSHANDLE h = 0;
        EXPECT_EQ(cm.ConnectTo(&p, FALSE, 1, &h), 0u);
        return h;
    }
    DWORD Queued(KSHANDLE h) {
        CTunnelManagerRef manager;
        if (cm.FindTunnelManager(h, &manager) != 0) return 0;
        return manager->QueuedBytes(h);
    }
    // Bytes the far side sends.
    void Send(TunnelPipeFixture& service, const std::string& data, DWORD connId = TunnelPipeFixture::kFirstConnId) {
        for (size_t at = 0; at < data.size(); at += 60000) ASSERT_TRUE(service.Data(connId, data.substr(at, 60000)));
    }
    // The same before the relay pumps, waited for until the library holds them all.
    void Arrive(TunnelPipeFixture& service, KSHANDLE h, const std::string& data) {
        const DWORD before = Queued(h);
        Send(service, data);
        ASSERT_TRUE(testenv::WaitFor([&] { return Queued(h) == before + data.size(); }, 5000)) << Queued(h);
    }
    void MakeRelay() { relay.reset(new CTransmitterConnection(upper, lower, &calls)); }
    // Lines at a level that begin with the text.
    size_t Starting(DWORD level, const std::wstring& prefix) {
        size_t n = 0;
        for (const SessionLogCapture::Line& l : capture.Lines()) n += (l.level == level && l.text.rfind(prefix, 0) == 0) ? 1 : 0;
        return n;
    }
    // What the library sent a far side for the connection: its data is a
    // prefix of sent, and its close comes after all of it.
    void ExpectPrefixThenClose(TunnelPipeFixture& service, DWORD connId, const std::string& sent) {
        ASSERT_TRUE(testenv::WaitFor([&] { return service.ClosedByLibrary(connId); }, 10000));
        const std::string got = service.DataFor(connId);
        EXPECT_LT(got.size(), sent.size());
        EXPECT_TRUE(sent.compare(0, got.size(), got) == 0) << "not a prefix of what was sent, " << got.size() << " bytes";
        const std::vector<Received> all = service.Messages();
        bool closed = false;
        for (const Received& r : all) {
            if (r.header.dwConnId != connId) continue;
            if (r.header.Type == PROXYAPI_CLOSED) closed = true;
            EXPECT_FALSE(closed && r.header.Type == PROXYAPI_DATA) << "data after the close";
        }
    }

    TunnelLimits limits = ShortLimits();
    // Each fixture gives its first open this connection id.
    const DWORD kConnId = TunnelPipeFixture::kFirstConnId;
    const std::wstring upperName = sessiontest::FreshSessionText();
    const std::wstring lowerName = sessiontest::FreshSessionText();
    TunnelPipeFixture upperService{upperName}, lowerService{lowerName};
    SessionLogCapture capture;
    CConnectionManager cm;
    RecordingCalls calls{cm};
    KSHANDLE upper = 0, lower = 0;
    std::unique_ptr<CTransmitterConnection> relay;
};

TEST_F(Relay, NothingMovesBeforeTheStart) {
    const std::string up = Pattern(3000, 1), down = Pattern(3000, 2);
    Arrive(upperService, upper, up);
    Arrive(lowerService, lower, down);
    MakeRelay();
    // Both threads run; a relay that pumped early would have polled many times by now.
    Sleep(300);
    EXPECT_TRUE(calls.Calls().empty());
    EXPECT_EQ(Queued(upper), 3000u);
    EXPECT_EQ(Queued(lower), 3000u);
    EXPECT_TRUE(lowerService.DataFor(kConnId).empty());
    EXPECT_TRUE(upperService.DataFor(kConnId).empty());

    relay->Start();
    ASSERT_TRUE(lowerService.WaitForData(kConnId, up.size(), 5000));
    ASSERT_TRUE(upperService.WaitForData(kConnId, down.size(), 5000));
    EXPECT_EQ(lowerService.DataFor(kConnId), up);
    EXPECT_EQ(upperService.DataFor(kConnId), down);
}

// Everything is queued before the start, so each read takes a full chunk:
// the sizes the far sides see are exactly the relay's chunks.
TEST_F(Relay, UpperToLowerInChunksOf1024AndLowerToUpperOf100000) {
    const std::string up = Pattern(5000, 3), down = Pattern(250000, 4);
    Arrive(upperService, upper, up);
    Arrive(lowerService, lower, down);
    MakeRelay();
    relay->Start();
    ASSERT_TRUE(lowerService.WaitForData(kConnId, up.size(), 5000));
    ASSERT_TRUE(upperService.WaitForData(kConnId, down.size(), 5000));
    EXPECT_EQ(lowerService.DataSizesFor(kConnId), (std::vector<size_t>{1024, 1024, 1024, 1024, 904}));
    EXPECT_EQ(upperService.DataSizesFor(kConnId), (std::vector<size_t>{100000, 100000, 50000}));
    EXPECT_EQ(lowerService.DataFor(kConnId), up);
    EXPECT_EQ(upperService.DataFor(kConnId), down);
    for (const RecordingCalls::Call& c : calls.Calls()) {
        if (c.op != 'r') continue;
        EXPECT_EQ(c.count, c.handle == upper ? 1024u : 100000u);
    }
}

TEST_F(Relay, DestroyingAnIdleRelayStopsBothThreadsThenClosesBothSides) {
    MakeRelay();
    relay->Start();
    // Both directions have polled; the lower one is inside a whole read.
    ASSERT_TRUE(testenv::WaitFor([&] { return calls.ReadsOf(upper) >= 2 && calls.ReadsOf(lower) >= 2; }, 5000));
    testenv::Signal reading;
    calls.AnnounceNextRead(lower, &reading);
    ASSERT_TRUE(reading.WaitFor(5000));
    const DWORD start = GetTickCount();
    relay.reset();
    const DWORD took = GetTickCount() - start;
    // That read's 100 ms (the upper side's 50 ms sleep is cut short), far below a second.
    EXPECT_LT(took, 1000u);
    const std::vector<RecordingCalls::Call> seen = calls.Calls();
    ASSERT_GE(seen.size(), 2u);
    // The closes come last, once no thread reads or writes any more.
    const RecordingCalls::Call& a = seen[seen.size() - 2];
    const RecordingCalls::Call& b = seen[seen.size() - 1];
    EXPECT_EQ(a.op, 'c');
    EXPECT_EQ(a.handle, upper);
    EXPECT_EQ(b.op, 'c');
    EXPECT_EQ(b.handle, lower);
    for (size_t i = 0; i + 2 < seen.size(); ++i) EXPECT_NE(seen[i].op, 'c') << i;
    EXPECT_TRUE(testenv::WaitFor([&] { return upperService.ClosedByLibrary(kConnId) && lowerService.ClosedByLibrary(kConnId); }, 5000));
}

// A write that fails while its side is still there leaves a hole: the relay
// writes nothing after it, closes both sides and says why.
TEST_F(Relay, AFailedWriteEndsTheRelayAndClosesBothSides) {
    calls.FailWrites(lower, 1, ERROR_TIMEOUT);
    const std::string up = Pattern(3000, 5);
    Arrive(upperService, upper, up);
    MakeRelay();
    relay->Start();
    ASSERT_TRUE(testenv::WaitFor([&] { return upperService.ClosedByLibrary(kConnId) && lowerService.ClosedByLibrary(kConnId); }, 5000));
    EXPECT_TRUE(lowerService.DataFor(kConnId).empty());
    wchar_t line[200];
    _snwprintf(line, 200, L"CTransmitterConnection::ReadFomListenerThread: : error write to lower node (0x%p), err=%d", lower,
               ERROR_TIMEOUT);
    line[199] = 0;
    EXPECT_EQ(capture.Count(LOG_DEBUG, line), 1u);
    _snwprintf(line, 200, L"CTransmitterConnection::ReadFomListenerThread: conn=%x: a write failed, error %u, with %u bytes", lower,
               ERROR_TIMEOUT, 1024u);
    line[199] = 0;
    EXPECT_EQ(Starting(LOG_ERROR, line), 1u);
    // No write after the failed one; each side closed once, not again by the destructor.
    relay.reset();
    std::vector<char> ops;
    for (const RecordingCalls::Call& c : calls.Calls())
        if (c.op != 'r') ops.push_back(c.op);
    EXPECT_EQ(ops, (std::vector<char>{'w', 'c', 'c'}));
}

// A side that is gone takes no more: that direction stops, nothing is
// closed by the relay, and the other direction goes on until the close.
TEST_F(Relay, AWriteToASideGoneStopsThatDirectionOnly) {
    calls.FailWrites(lower, 1, ERROR_FILE_NOT_FOUND);
    const std::string up = Pattern(3000, 6), down = Pattern(2000, 7);
    Arrive(upperService, upper, up);
    MakeRelay();
    relay->Start();
    EXPECT_TRUE(relay->WaitSourceEnded(upper, 5000));
    Send(lowerService, down);
    ASSERT_TRUE(upperService.WaitForData(kConnId, down.size(), 5000));
    EXPECT_EQ(upperService.DataFor(kConnId), down);
    EXPECT_TRUE(lowerService.DataFor(kConnId).empty());
    EXPECT_EQ(Queued(upper), up.size() - 1024);
    EXPECT_FALSE(upperService.ClosedByLibrary(kConnId));
    EXPECT_FALSE(lowerService.ClosedByLibrary(kConnId));
    EXPECT_EQ(Starting(LOG_ERROR, L"CTransmitterConnection::"), 0u);
}

// The far side of one node stops reading for longer than the write limit:
// the other far end's stream is cut at a chunk's edge, never further on.
class RelayStall : public Relay {
protected:
    RelayStall() {
        // Only the write limit runs out; a relay that waits in its write
        // is not a reader that stalled.
        limits.readerStallMs = 60000;
    }
};

TEST_F(RelayStall, AStallLongerThanTheWriteLimitEndsTheRelayAfterAnExactPrefix) {
    struct Case {
        bool upward;  // lower's far side stalls (the relay writes to lower)
        const wchar_t* thread;
    };
    const Case cases[] = {{true, L"ReadFomListenerThread"}, {false, L"ReadFomConnectorThread"}};
    // More than the pipe's outgoing queue holds.
    const std::string data = Pattern(8u << 20, 9);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.thread);
        // Each case on a pair of its own.
        const DWORD connId = upperService.ConnIdOfOpen(i);
        if (i > 0) {
            upper = Open(upperName, 3389);
            lower = Open(lowerName, 5000);
            ASSERT_NE(upper, 0u);
            ASSERT_NE(lower, 0u);
        }
        TunnelPipeFixture& source = c.upward ? upperService : lowerService;
        TunnelPipeFixture& stalled = c.upward ? lowerService : upperService;
        stalled.PauseReading(true);
        MakeRelay();
        relay->Start();
        std::thread sender([&] { Send(source, data, connId); });
        wchar_t line[200];
        _snwprintf(line, 200, L"CTransmitterConnection::%s: conn=%x: a write failed, error %u, with ", c.thread,
                   c.upward ? lower : upper, ERROR_TIMEOUT);
        line[199] = 0;
        const bool logged = testenv::WaitFor([&] { return Starting(LOG_ERROR, line) == 1; }, 30000);
        stalled.PauseReading(false);
        sender.join();
        ASSERT_TRUE(logged);
        ExpectPrefixThenClose(stalled, connId, data);
        // The far end that sent learns it too.
        ASSERT_TRUE(testenv::WaitFor([&] { return source.ClosedByLibrary(connId); }, 10000));
        relay.reset();
        EXPECT_EQ(Starting(LOG_ERROR, line), 1u);
    }
}

// A lower node that is gone answers its reads at once; the relay asks it
// again only once per read interval, not in a tight loop.
TEST_F(Relay, AGoneLowerNodeIsAskedOncePerReadInterval) {
    ASSERT_TRUE(lowerService.Closed(kConnId));
    ASSERT_TRUE(testenv::WaitFor([&] {
        DWORD state = 0;
        return cm.GetConnectionState(lower, &state) != 0;
    }, 5000));
    MakeRelay();
    relay->Start();
    ASSERT_TRUE(testenv::WaitFor([&] { return calls.ReadsOf(lower) >= 1; }, 5000));
    Sleep(500);
    // About five in half a second; a loop without a pause makes thousands.
    EXPECT_LE(calls.ReadsOf(lower), 12u);
}

}  // namespace
