// Bandwidth limits through the connection manager on scripted tunnel pipes:
// which tunnel manager carries a limit, and the per-connection limit on a
// TCP handle and on a tunnel whose pipe dropped.
#include "tunnels/TunnelRig.h"

#include "connmgr/ConnectionManager.h"
#include "connmgr/TunnelManagerRef.h"
#include "pipe/PipeMessages.h"

using namespace tunneltest;
using namespace tunnelwire;

namespace {

class Bandwidth : public ::testing::Test {
protected:
    void SetUp() override {
        g_pLogger = &capture;
        TunnelLimits limits = ShortLimits();
        // A connection whose reader takes nothing holds the session's
        // dispatcher after 64 KiB, for long enough to look around.
        limits.recvQueueBytes = 64 * 1024;
        limits.readerStallMs = 20000;
        cm.SetTunnelLimits(limits);
        ASSERT_TRUE(first.Start());
        ASSERT_TRUE(second.Start());
    }
    void TearDown() override {
        cm.Stop();
        first.Stop();
        second.Stop();
        g_pLogger = nullptr;
    }
    KSHANDLE Listen(const std::wstring& text) {
        ProtocolParameter p = TunnelRecord(text, 3389);
        KSHANDLE h = 0;
        EXPECT_EQ(cm.ListenFrom(&p, &h, FALSE), 0u);
        EXPECT_EQ(cm.RegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED, EventLog::Callback, events.Context()), 0u);
        return h;
    }
    // (selector, limit) of every PROXYAPI_BANDWIDTH a pipe received.
    static std::vector<std::pair<DWORD, DWORD>> Limits(TunnelPipeFixture& t) {
        std::vector<std::pair<DWORD, DWORD>> out;
        for (const Received& r : t.MessagesOfType(PROXYAPI_BANDWIDTH)) {
            EXPECT_EQ(r.bytes.size(), kBandwidthSize);
            EXPECT_EQ(r.header.Length, kBandwidthSize);
            if (r.bytes.size() >= kBandwidthSize)
                out.emplace_back(r.header.portId, pipewire::ReadDword(r.bytes.data(), kLimitOffset));
        }
        return out;
    }
    using Sent = std::vector<std::pair<DWORD, DWORD>>;

    // In GUID-text order: first, then second (the same fresh text but its last digit).
    const std::wstring base = sessiontest::FreshSessionText().substr(0, 35);
    const std::wstring firstName = base + L"0", secondName = base + L"1";
    TunnelPipeFixture first{firstName}, second{secondName};
    SessionLogCapture capture;
    CConnectionManager cm;
    EventLog events;
};

TEST_F(Bandwidth, NoTunnelManagerMeansNothingCarriesTheLimit) {
    EXPECT_EQ(cm.SetBandwidthLimit(1, 0), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    EXPECT_EQ(cm.SetBandwidthLimit(1, 500), static_cast<DWORD>(ERROR_NOT_CONNECTED));
}

TEST_F(Bandwidth, TheFirstManagerInGuidOrderThatCanSendCarriesIt) {
    // Made in the other order, so the map's order is what counts.
    const KSHANDLE l2 = Listen(secondName);
    const KSHANDLE l1 = Listen(firstName);
    ASSERT_EQ(cm.SetBandwidthLimit(9, 100), 0u);
    ASSERT_TRUE(first.WaitForCount(PROXYAPI_BANDWIDTH, 1, 5000));
    EXPECT_EQ(Limits(first), (Sent{{9, 100}}));
    EXPECT_TRUE(Limits(second).empty());

    first.Stop();
    ASSERT_TRUE(events.WaitFor(l1, CONN_EVENT_CLOSED, 5000));
    ASSERT_EQ(cm.SetBandwidthLimit(9, 200), 0u);
    ASSERT_TRUE(second.WaitForCount(PROXYAPI_BANDWIDTH, 1, 5000));
    EXPECT_EQ(Limits(second), (Sent{{9, 200}}));
    EXPECT_EQ(Limits(first), (Sent{{9, 100}}));

    second.Stop();
    ASSERT_TRUE(events.WaitFor(l2, CONN_EVENT_CLOSED, 5000));
    EXPECT_EQ(cm.SetBandwidthLimit(9, 300), static_cast<DWORD>(ERROR_NOT_CONNECTED));
}

TEST_F(Bandwidth, PerConnectionLimit) {
    for (KSHANDLE h : {0x01000001u, 0u, 0x00400000u, 0x00800001u})
        EXPECT_EQ(cm.SetBandwidthLimitPerSession(h, 5), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << h;

    ProtocolParameter p = TunnelRecord(firstName, 3389);
    KSHANDLE conn = 0;
    ASSERT_EQ(cm.ConnectTo(&p, FALSE, 1, &conn), 0u);
    ASSERT_EQ(cm.RegisterConnectionEventsCallback(conn, CONN_EVENT_CLOSED, EventLog::Callback, events.Context()), 0u);
    ASSERT_EQ(cm.SetBandwidthLimitPerSession(conn, 77), 0u);
    ASSERT_TRUE(first.WaitForCount(PROXYAPI_BANDWIDTH, 1, 5000));
    EXPECT_EQ(Limits(first), (Sent{{3389, 77}}));

    // Nobody reads the connection: the second data message holds the
    // session's dispatcher, so the pipe's loss is not handled yet when it drops.
    const DWORD connId = first.ConnIdOfOpen(0);
    ASSERT_TRUE(first.Data(connId, Pattern(70000, 1)));
    ASSERT_TRUE(first.Data(connId, Pattern(10, 2)));
    ASSERT_TRUE(testenv::WaitFor([&] { return capture.Count(LOG_TRACE, L"TS->ProxyApi: PROXYAPI_DATA pushed") == 2; }, 5000));
    first.Server().DropAll();
    // The only manager's plain limit fails once its sends see the drop.
    ASSERT_TRUE(testenv::WaitFor([&] { return cm.SetBandwidthLimit(1, 1) != 0; }, 5000));
    ASSERT_EQ(cm.SetBandwidthLimitPerSession(conn, 88), 0u);
    for (const auto& sent : Limits(first)) EXPECT_NE(sent.second, 88u);
    EXPECT_TRUE(events.EventsOf(conn).empty());

    // Once the reader makes room, the loss is handled: the handle is gone.
    std::string sink(70000, '\0');
    DWORD n = static_cast<DWORD>(sink.size());
    ASSERT_EQ(cm.ReadData(conn, &sink[0], &n, 1000), 0u);
    ASSERT_TRUE(events.WaitFor(conn, CONN_EVENT_CLOSED, 5000));
    EXPECT_EQ(cm.SetBandwidthLimitPerSession(conn, 99), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
