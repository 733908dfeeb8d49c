// Transit connections through a connection manager and a session manager on
// scripted pipes of the test's own: a connection that arrives on a transit
// listener in a virtual session is relayed to the base product port through
// the tunnel of the session's physical side (same session id, kind 1).
#include "tunnels/SessionWiring.h"

#include "common/CompletionPort.h"
#include "helpers/ResourceUse.h"

#include <rpc.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

using namespace tunneltest;
using namespace tunnelwire;

namespace {

const DWORD kTransitFlag = 0x80000000u;

ServiceSession Session(unsigned i, DWORD id, DWORD kind) {
    ServiceSession s = sessiontest::MakeSession(i);
    UuidCreate(&s.payload.SessionGuid);
    s.payload.SessionId = id;
    s.payload.Kind = kind;
    return s;
}

std::wstring Text(const ServiceSession& s) { return CProxySessionManager::GuidText(s.payload.SessionGuid); }

std::wstring Upper(std::wstring s) {
    for (wchar_t& c : s) c = towupper(c);
    return s;
}

// The session manager's lookups, with a hook on the lookup by GUID text.
class HookedLookup : public ISessionLookup {
public:
    explicit HookedLookup(CProxySessionManager& sessions) : m_sessions(sessions) {}
    DWORD GetSessionInfo(const GUID* guid, SessionInfo* out) override { return m_sessions.GetSessionInfo(guid, out); }
    DWORD GetSessionInfo(const wchar_t* text, SessionInfo* out) override {
        if (onInfo) onInfo(text);
        return m_sessions.GetSessionInfo(text, out);
    }
    DWORD GetSessionGuid(DWORD id, DWORD kind, std::wstring* text) override {
        return m_sessions.GetSessionGuid(id, kind, text);
    }
    std::function<void(const wchar_t*)> onInfo;

private:
    CProxySessionManager& m_sessions;
};

class Transit : public ::testing::Test {
protected:
    void SetUp() override {
        g_pLogger = &capture;
        // As KsInit runs it: the relays' directions run on the port.
        ASSERT_EQ(completionport::Start(), 0u);
        for (const ServiceSession* s : {&virt, &phys, &lonely, &virt2, &other}) sessionService.AddSession(*s, false);
        ASSERT_TRUE(sessionService.Start());
        for (TunnelPipeFixture* t : {&V, &P, &L, &V2, &Q}) ASSERT_TRUE(t->Start());
        ASSERT_NO_FATAL_FAILURE(WireSessions(cm, sessions, lookup, log, 5));
    }
    void TearDown() override {
        UnwireSessions(cm, sessions);
        for (TunnelPipeFixture* t : {&V, &P, &L, &V2, &Q}) t->Stop();
        sessionService.Stop();
        completionport::Stop();
        g_pLogger = nullptr;
    }
    bool WaitRelays(size_t n) {
        return testenv::WaitFor([&] { return cm.RelayCount() == n; }, 5000);
    }
    size_t Lines(DWORD level, const wchar_t* format, ...) {
        wchar_t line[600];
        va_list args;
        va_start(args, format);
        _vsnwprintf(line, 599, format, args);
        va_end(args);
        line[599] = 0;
        return capture.Count(level, line);
    }
    size_t Starting(DWORD level, const std::wstring& prefix) {
        size_t n = 0;
        for (const SessionLogCapture::Line& l : capture.Lines()) n += (l.level == level && l.text.rfind(prefix, 0) == 0) ? 1 : 0;
        return n;
    }
    bool WaitLine(DWORD level, const std::wstring& line) {
        return testenv::WaitFor([&] { return capture.Count(level, line) > 0; }, 5000);
    }
    // The far side sends a notice the tunnel manager logs on arrival: once
    // it is logged, everything the same pipe carried before is handled.
    void Settle(TunnelPipeFixture& t, DWORD marker) {
        ASSERT_TRUE(t.Closed(marker));
        ASSERT_TRUE(WaitLine(LOG_INFO, L"CTSConnMgr::OnNotification TS->ProxyApi: PROXYAPI_CLOSED. ConnID: " +
                                           std::to_wstring(marker) + L", portId: 0. Close connection..."));
    }
    // Transit listener in virt on 7000, one connection through it: the relay to phys.
    void RelayOne(DWORD virtualConnId) {
        ASSERT_EQ(cm.ListenForTransitConnectionEx(1, virt.payload.SessionGuid, 7000), 0u);
        ASSERT_TRUE(V.Accepted(7000, virtualConnId));
        ASSERT_TRUE(WaitRelays(1));
    }

    const std::wstring name = sessiontest::UniquePipeName(L"transit");
    // virt and phys share session 40; lonely (41) has no physical side;
    // virt2 (42) has one only once the caller connected into other (42, kind 3).
    ServiceSession virt = Session(1, 40, 2), phys = Session(2, 40, 1), lonely = Session(3, 41, 2),
                   virt2 = Session(4, 42, 2), other = Session(5, 42, 3);
    sessiontest::SessionPipeFixture sessionService{name};
    TunnelPipeFixture V{Text(virt)}, P{Text(phys)}, L{Text(lonely)}, V2{Text(virt2)}, Q{Text(other)};
    SessionLogCapture capture;
    CProxySessionManager sessions{name.c_str()};
    HookedLookup lookup{sessions};
    CConnectionManager cm;
    sessiontest::SessionEventLog log;
    const DWORD kPhysConn = TunnelPipeFixture::kFirstConnId;
};

TEST_F(Transit, BytesCrossBothWaysUnchanged) {
    RelayOne(501);
    ASSERT_EQ(V.Count(PROXYAPI_LISTEN), 1u);
    EXPECT_EQ(V.MessagesOfType(PROXYAPI_LISTEN)[0].header.portId, 7000u | kTransitFlag);
    ASSERT_EQ(P.Count(PROXYAPI_OPEN), 1u);
    const std::string up = Pattern(5000, 1), down = Pattern(150000, 2);
    ASSERT_TRUE(V.Data(501, up));
    for (size_t at = 0; at < down.size(); at += 50000) ASSERT_TRUE(P.Data(kPhysConn, down.substr(at, 50000)));
    ASSERT_TRUE(P.WaitForData(kPhysConn, up.size(), 5000));
    ASSERT_TRUE(V.WaitForData(501, down.size(), 5000));
    EXPECT_EQ(P.DataFor(kPhysConn), up);
    EXPECT_EQ(V.DataFor(501), down);
    for (size_t n : P.DataSizesFor(kPhysConn)) EXPECT_LE(n, 1024u);
    for (size_t n : V.DataSizesFor(501)) EXPECT_LE(n, 100000u);
    EXPECT_EQ(Lines(LOG_INFO, L"CConnectionManager::TransmitterConnected: session: %u -> GUID: %s found in CProxySessionManager.",
                    40u, Text(phys).c_str()),
              1u);
}

// Transit relays between tunnels hold no thread: each direction waits on
// the port for its tunnel's data. Every byte crosses both ways on each.
TEST_F(Transit, RelaysHoldNoThreadOfTheirOwnAndCarryEveryByte) {
    // The first brings the tunnel managers and their threads.
    RelayOne(501);
    const size_t kMore = 8;
    const long before = resources::CountThreads();
    ASSERT_GT(before, 0);
    for (size_t i = 1; i <= kMore; ++i) {
        ASSERT_TRUE(V.Accepted(7000, 501 + static_cast<DWORD>(i)));
        ASSERT_TRUE(WaitRelays(1 + i));
    }
    // The physical sides' connect threads end once their relays started; two threads a relay would be 16 more.
    long now = 0;
    EXPECT_TRUE(testenv::WaitFor([&] { return (now = resources::CountThreads()) <= before + 2; }, 5000))
        << before << " threads before, " << now << " with " << kMore << " relays more";
    for (size_t i = 0; i <= kMore; ++i) {
        const DWORD virtConn = 501 + static_cast<DWORD>(i), physConn = P.ConnIdOfOpen(i);
        const std::string up = Pattern(3000 + 100 * i, static_cast<unsigned>(10 + i)), down = Pattern(120000 + 100 * i, static_cast<unsigned>(30 + i));
        ASSERT_TRUE(V.Data(virtConn, up));
        for (size_t at = 0; at < down.size(); at += 50000) ASSERT_TRUE(P.Data(physConn, down.substr(at, 50000)));
        ASSERT_TRUE(P.WaitForData(physConn, up.size(), 5000)) << i;
        ASSERT_TRUE(V.WaitForData(virtConn, down.size(), 5000)) << i;
        EXPECT_EQ(P.DataFor(physConn), up) << i;
        EXPECT_EQ(V.DataFor(virtConn), down) << i;
    }
    EXPECT_LE(resources::CountThreads(), before + 2);
}

// The Ex listen gives the base product port when none is known; a later
// connect's port replaces it; another Ex then leaves it.
TEST_F(Transit, BaseProductPortFromTheTransitListenThenFromAConnect) {
    RelayOne(501);
    cm.RememberPhysicalConnectionParameters(nullptr, 5000, 0);  // KsConnectTo with a record port of 5000
    ASSERT_TRUE(V.Accepted(7000, 502));
    ASSERT_TRUE(WaitRelays(2));
    ASSERT_EQ(cm.ListenForTransitConnectionEx(1, virt.payload.SessionGuid, 6000), 0u);
    ASSERT_TRUE(V.Accepted(6000, 503));
    ASSERT_TRUE(WaitRelays(3));
    std::vector<DWORD> ports;
    for (const Received& r : P.MessagesOfType(PROXYAPI_OPEN)) ports.push_back(r.header.portId);
    EXPECT_EQ(ports, (std::vector<DWORD>{7000, 5000, 5000}));
}

TEST_F(Transit, ASessionWithoutAPhysicalSideIsAcceptedAndClosed) {
    ASSERT_EQ(cm.ListenForTransitConnectionEx(1, lonely.payload.SessionGuid, 7000), 0u);
    ASSERT_TRUE(L.Accepted(7000, 601));
    ASSERT_TRUE(testenv::WaitFor([&] { return L.ClosedByLibrary(601); }, 5000));
    EXPECT_EQ(cm.RelayCount(), 0u);
    for (TunnelPipeFixture* t : {&V, &P, &L, &V2, &Q}) EXPECT_EQ(t->Count(PROXYAPI_OPEN), 0u);
    EXPECT_EQ(cm.TunnelManagerNames(), std::set<std::wstring>{Text(lonely)});
    EXPECT_EQ(Lines(LOG_INFO, L"CConnectionManager::TransmitterConnected: session: %u -> GUID NOT found in CSessionManager.",
                    41u),
              1u);
    EXPECT_EQ(capture.Count(LOG_ERROR, L"CConnectionManager::TransmitterConnected: Connect to phys side or \"down\" "
                                       L"transmitter...failed. SessionId = 41."),
              1u);
}

// Either side's close ends both; what the closing side sent before it
// closed crosses first.
TEST_F(Transit, ASideThatClosesEndsTheOtherAfterWhatItSent) {
    struct Case {
        bool physicalCloses;
        size_t bytes;
    };
    // The large cases are still crossing when the close arrives: the close
    // must wait for them.
    const Case cases[] = {{true, 0}, {true, 300000}, {false, 200000}, {true, 4000000}, {false, 4000000}};
    DWORD virtualConn = 700;
    ASSERT_EQ(cm.ListenForTransitConnectionEx(1, virt.payload.SessionGuid, 7000), 0u);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        const DWORD physConn = P.ConnIdOfOpen(i);
        ++virtualConn;
        ASSERT_TRUE(V.Accepted(7000, virtualConn));
        ASSERT_TRUE(WaitRelays(1));
        TunnelPipeFixture& closer = c.physicalCloses ? P : V;
        TunnelPipeFixture& peer = c.physicalCloses ? V : P;
        const DWORD closerConn = c.physicalCloses ? physConn : virtualConn;
        const DWORD farConn = c.physicalCloses ? virtualConn : physConn;
        const std::string data = Pattern(c.bytes, static_cast<unsigned>(i));
        for (size_t at = 0; at < data.size(); at += 50000) ASSERT_TRUE(closer.Data(closerConn, data.substr(at, 50000)));
        ASSERT_TRUE(closer.Closed(closerConn));
        ASSERT_TRUE(testenv::WaitFor([&] { return peer.ClosedByLibrary(farConn); }, 5000));
        EXPECT_EQ(peer.DataFor(farConn).size(), data.size());
        EXPECT_TRUE(peer.DataFor(farConn) == data);
        ASSERT_TRUE(WaitRelays(0));
    }
}

// Before the ended session's tunnels close, the far sides of its transit
// connections are closed and their relays removed, on the session
// manager's thread.
TEST_F(Transit, SessionEndClosesTheFarSideOfItsTransitConnections) {
    RelayOne(501);
    cm.OnSessionClosed(Text(virt).c_str());
    EXPECT_EQ(cm.RelayCount(), 0u);
    EXPECT_EQ(Starting(LOG_INFO, L"CConnectionManager::OnSessionClosed: Remove CTramsmitterConnection for [ph: "), 1u);
    EXPECT_EQ(Lines(LOG_INFO, L"CConnectionManager::OnSessionClosed: Session name: %s... list of connections CNT: %u...",
                    Text(virt).c_str(), 1u),
              1u);
    ASSERT_TRUE(testenv::WaitFor([&] { return P.ClosedByLibrary(kPhysConn); }, 5000));
    EXPECT_EQ(cm.TunnelManagerNames(), std::set<std::wstring>{Text(phys)});
}

// The physical side remembered from a connect is forgotten whatever the
// letter case of the ended session's text; its tunnel manager is found only
// by the exact text.
TEST_F(Transit, SessionEndInOtherLetterCaseForgetsThePhysicalSideOnly) {
    ProtocolParameter p = TunnelRecord(Text(other), 80);
    KSHANDLE own = 0;
    ASSERT_EQ(cm.ConnectTo(&p, FALSE, 1, &own), 0u);
    ASSERT_EQ(cm.ListenForTransitConnectionEx(1, virt2.payload.SessionGuid, 7000), 0u);
    ASSERT_TRUE(V2.Accepted(7000, 701));
    ASSERT_TRUE(WaitRelays(1));
    ASSERT_EQ(Q.Count(PROXYAPI_OPEN), 2u);

    const std::wstring shouted = Upper(Text(other));
    cm.OnSessionClosed(shouted.c_str());
    EXPECT_EQ(Lines(LOG_INFO, L"CConnectionManager::OnSessionClosed: Session name: %s... SessionId = %u... remove connection from map.",
                    shouted.c_str(), 42u),
              1u);
    EXPECT_EQ(Lines(LOG_ERROR, L"CConnectionManager::OnSessionClosed: Session name: %s... Connection manager was not found. Can't close all connections...",
                    shouted.c_str()),
              1u);
    EXPECT_EQ(cm.TunnelManagerNames().count(Text(other)), 1u);
    EXPECT_EQ(cm.RelayCount(), 1u);
    EXPECT_FALSE(Q.ClosedByLibrary(kPhysConn));

    // Nothing tells session 42's physical side any more.
    ASSERT_TRUE(V2.Accepted(7000, 702));
    ASSERT_TRUE(testenv::WaitFor([&] { return V2.ClosedByLibrary(702); }, 5000));
    EXPECT_EQ(Q.Count(PROXYAPI_OPEN), 2u);
    EXPECT_EQ(cm.RelayCount(), 1u);
}

TEST_F(Transit, ListenRefusals) {
    struct Case {
        bool ex;
        INT type;
    };
    for (const Case& c : {Case{true, 2}, Case{true, 0}, Case{false, 2}, Case{false, 1}}) {
        SCOPED_TRACE(c.ex ? "Ex" : "plain");
        SCOPED_TRACE(c.type);
        // The plain form with type 1: no transit port is known yet.
        const DWORD r = c.ex ? cm.ListenForTransitConnectionEx(c.type, virt.payload.SessionGuid, 7000)
                             : cm.ListenForTransitConnection(c.type, virt.payload.SessionGuid);
        EXPECT_EQ(r, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_TRUE(cm.TunnelManagerNames().empty());
    EXPECT_EQ(V.Count(PROXYAPI_LISTEN), 0u);

    // KsConnectToEx gave a transit port of 7100: one listener, on it.
    cm.RememberPhysicalConnectionParameters(nullptr, 6000, 7100);
    ASSERT_EQ(cm.ListenForTransitConnection(1, virt.payload.SessionGuid), 0u);
    ASSERT_EQ(V.Count(PROXYAPI_LISTEN), 1u);
    EXPECT_EQ(V.MessagesOfType(PROXYAPI_LISTEN)[0].header.portId, 7100u | kTransitFlag);
    ASSERT_TRUE(V.Accepted(7100, 901));
    ASSERT_TRUE(WaitRelays(1));
    EXPECT_EQ(P.MessagesOfType(PROXYAPI_OPEN)[0].header.portId, 6000u);
}

TEST_F(Transit, TheSessionGuidIsWrittenLowerCaseWithoutBraces) {
    const GUID g = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
    const std::wstring text = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    TunnelPipeFixture fixed{text};
    ASSERT_TRUE(fixed.Start());
    ASSERT_EQ(cm.ListenForTransitConnectionEx(1, g, 7000), 0u);
    EXPECT_EQ(cm.TunnelManagerNames(), std::set<std::wstring>{text});
    cm.Stop();
    fixed.Stop();
}

// Holds the event thread that delivers its first event until released.
struct HoldingCallback {
    static void CALLBACK OnEvent(KSHANDLE, DWORD, DWORD) {
        if (++plainEvents == 1) {
            entered.Set();
            release.WaitFor(10000);
        }
    }
    static testenv::Signal entered, release;
    static std::atomic<int> plainEvents;
};
testenv::Signal HoldingCallback::entered, HoldingCallback::release;
std::atomic<int> HoldingCallback::plainEvents{0};

// A connection its far side closed before the listener's handler could take
// it: the handler finds none and returns, and the session's later events
// still come.
TEST_F(Transit, AConnectionClosedBeforeItWasTakenDoesNotHoldTheSessionsEvents) {
    ASSERT_EQ(cm.ListenForTransitConnectionEx(1, virt.payload.SessionGuid, 7000), 0u);
    ProtocolParameter p = TunnelRecord(Text(virt), 9000);
    KSHANDLE plain = 0;
    ASSERT_EQ(cm.ListenFrom(&p, &plain, FALSE), 0u);
    // The first event on the plain listener holds the session's event thread.
    HoldingCallback::plainEvents = 0;
    ASSERT_EQ(cm.RegisterConnectionEventsCallback(plain, CONN_EVENT_CONNECTED, HoldingCallback::OnEvent, 0), 0u);
    ASSERT_TRUE(V.Accepted(9000, 801));
    ASSERT_TRUE(HoldingCallback::entered.WaitFor(5000));
    ASSERT_TRUE(V.Accepted(7000, 802));
    ASSERT_TRUE(V.Closed(802));
    Settle(V, 99999);
    HoldingCallback::release.Set();
    ASSERT_TRUE(testenv::WaitFor([&] {
        return Starting(LOG_ERROR, L"CConnectionManager::OnKSTransmitterListenerCbEvents: Can`t get connection handle from "
                                   L"listen handle: ") == 1;
    }, 5000));
    ASSERT_TRUE(V.Accepted(9000, 803));
    EXPECT_TRUE(testenv::WaitFor([&] { return HoldingCallback::plainEvents == 2; }, 5000));
    ASSERT_TRUE(V.Accepted(7000, 804));
    EXPECT_TRUE(WaitRelays(1));
}

// The physical side is gone again before its callback could be registered:
// no close of it will come, so the relay goes at once, closing both sides.
TEST_F(Transit, APhysicalSideGoneBeforeItsRegistrationLeavesNoRelay) {
    bool once = false;
    lookup.onInfo = [&](const wchar_t* text) {
        if (once || Text(phys) != text) return;
        once = true;
        P.Closed(kPhysConn);
        Settle(P, 99998);
    };
    ASSERT_EQ(cm.ListenForTransitConnectionEx(1, virt.payload.SessionGuid, 7000), 0u);
    ASSERT_TRUE(V.Accepted(7000, 501));
    ASSERT_TRUE(testenv::WaitFor([&] { return V.ClosedByLibrary(501); }, 5000));
    EXPECT_TRUE(once);
    EXPECT_EQ(cm.RelayCount(), 0u);
    EXPECT_EQ(Starting(LOG_ERROR, L"CConnectionManager::OnKSTransmitterListenerCbEvents: Can`t register callbacks for "
                                  L"physical side connection handle: "),
              1u);
}

// A relay whose write to the physical side cannot complete (its service
// stopped reading) ends itself, closing both sides: it leaves the registry
// at once, with the removal logged, and what it held goes with it.
TEST_F(Transit, ARelayThatEndedItselfLeavesTheRegistryAndItsHandles) {
    // Only the write limit runs out; the relay waiting in its write is no
    // reader that stalled.
    TunnelLimits limits = ShortLimits();
    limits.readerStallMs = 60000;
    cm.SetTunnelLimits(limits);
    // A first relay that ends by a close: the tunnel managers, threads and
    // cached jobs it brought stay for the second.
    RelayOne(501);
    ASSERT_TRUE(V.Closed(501));
    ASSERT_TRUE(WaitRelays(0));
    ASSERT_TRUE(testenv::WaitFor([&] { return P.ClosedByLibrary(kPhysConn); }, 5000));
    const resources::Use before = resources::Now();
    ASSERT_GT(before.handles, 0);

    const DWORD physConn = P.ConnIdOfOpen(1);
    ASSERT_TRUE(V.Accepted(7000, 502));
    ASSERT_TRUE(WaitRelays(1));
    P.PauseReading(true);
    // More than the pipe's outgoing queue holds.
    const std::string data = Pattern(8u << 20, 3);
    std::thread sender([&] {
        for (size_t at = 0; at < data.size(); at += 60000) V.Data(502, data.substr(at, 60000));
    });
    const bool ended = testenv::WaitFor([&] { return cm.RelayCount() == 0; }, 20000);
    P.PauseReading(false);
    sender.join();
    ASSERT_TRUE(ended) << "the relay that ended itself stayed registered";
    EXPECT_EQ(Starting(LOG_ERROR, L"CTransmitterConnection::ReadFomListenerThread: conn="), 1u);
    EXPECT_EQ(Starting(LOG_INFO, L"CConnectionManager::OnRelayEnded: m_mapTransmitterChannels size: 1. Remove "
                                 L"CTramsmitterConnection for [ph: "),
              1u);
    ASSERT_TRUE(testenv::WaitFor([&] { return V.ClosedByLibrary(502) && P.ClosedByLibrary(physConn); }, 10000));
    // Its events and thread handles (six) are given back, with room for a
    // thread set's last ended thread.
    resources::Bounds slack;
    slack.handles = 2;
    slack.threads = 1000;
    slack.privateBytes = int64_t(1) << 40;
    resources::Use after;
    EXPECT_TRUE(resources::SettlesTo(before, slack, 10000, &after))
        << before.handles << " handles before the relay, " << after.handles << " after it ended";
    printf("handles before the relay: %ld, once it ended itself: %ld\n", before.handles, after.handles);
    // The session's end finds nothing of it.
    cm.OnSessionClosed(Text(virt).c_str());
    EXPECT_EQ(Starting(LOG_INFO, L"CConnectionManager::OnSessionClosed: Remove CTramsmitterConnection"), 0u);
}

// The virtual side's far end sends a little and closes while the physical
// side is being connected: the handle still exists (data is left), but its
// close event has gone, so no relay would ever end. None starts; the
// physical side closes.
TEST_F(Transit, AVirtualSideClosedWhileThePhysicalSideConnectsStartsNoRelay) {
    bool once = false;
    lookup.onInfo = [&](const wchar_t* text) {
        if (once || Text(phys) != text) return;
        once = true;
        V.Data(501, "left behind");
        V.Closed(501);
        // Its close event reached the relay sides' handler, which had no relay.
        testenv::WaitFor([&] {
            return Starting(LOG_INFO, L"CConnectionManager::OnKSTransmitterConnectionCbEvents: event <4> (h: ") == 1;
        }, 5000);
    };
    ASSERT_EQ(cm.ListenForTransitConnectionEx(1, virt.payload.SessionGuid, 7000), 0u);
    ASSERT_TRUE(V.Accepted(7000, 501));
    EXPECT_TRUE(testenv::WaitFor([&] { return P.ClosedByLibrary(kPhysConn); }, 5000)) << "the physical side stayed open";
    EXPECT_TRUE(once);
    EXPECT_EQ(Starting(LOG_INFO, L"CConnectionManager::OnKSTransmitterConnectionCbEvents: event <4> (h: "), 1u);
    EXPECT_EQ(cm.RelayCount(), 0u);
    EXPECT_EQ(Starting(LOG_INFO, L"CConnectionManager::OnKSTransmitterListenerCbEvents: Transmitter created."), 0u);
    EXPECT_EQ(Starting(LOG_INFO, L"CConnectionManager::OnKSTransmitterListenerCbEvents: virt:[0x"), 1u);
    EXPECT_TRUE(P.DataFor(kPhysConn).empty());
}

}  // namespace
