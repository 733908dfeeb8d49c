// The tunnel manager against a scripted in-process tunnel pipe: listeners and
// accepted connections, data both ways, the far side's close, asynchronous
// connects and their open notices, what the library sends, the loss of the
// pipe, and the ignored or malformed messages of the tunnel protocol.
#include "TunnelRig.h"

#include <algorithm>

using namespace tunneltest;
using namespace tunnelwire;

namespace {

// Adds nothing to the rig, so these tests run with the limits TunnelRig itself supplies, where
// Faults and Hostile set their own. Each test plays the far side through `service`, calls
// `manager` as an application would, and checks both ends: the results and the events in `events`,
// and the messages the service recorded. Every TEST_F gets a fresh fixture object, which is why
// tests can index opens and messages from 0.
class Manager : public TunnelRig {};

TEST_F(Manager, AcceptedConnectionIsOfferedOnlyByTheListenerOfItsPort) {
    const KSHANDLE l3389 = ListenOn(3389);
    const KSHANDLE l5000 = ListenOn(5000);
    ASSERT_NE(l3389, 0u);
    ASSERT_NE(l5000, 0u);
    // Handles carry their kind in flag bits: the tunnel flag is set and the TCP flag clear.
    EXPECT_TRUE(l3389 & TUNNEL_HANDLE_FLAG);
    EXPECT_FALSE(l3389 & TCP_HANDLE_FLAG);
    Register(l3389);
    Register(l5000);
    ASSERT_TRUE(service.Accepted(5000, 42));
    // The order matters: once port 5000's listener has its event the connection is known to have
    // arrived, so the time-out of the other listener below shows a wrong port and not a late
    // message.
    ASSERT_TRUE(events.WaitFor(l5000, CONN_EVENT_CONNECTED, 3000));

    KSHANDLE conn = 0;
    EXPECT_EQ(manager->Accept(l3389, 200, &conn), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(conn, 0u);
    ASSERT_EQ(manager->Accept(l5000, 2000, &conn), 0u);
    ASSERT_NE(conn, 0u);
    EXPECT_TRUE(events.EventsOf(l3389).empty());

    // Data both ways, bytes checked.
    const std::string in = Pattern(70000, 1);
    // 70,000 bytes go as messages of 30,000 and 40,000; the reader must get them back as one
    // stream in order, with no trace of the border.
    ASSERT_TRUE(service.Data(42, in.substr(0, 30000)));
    ASSERT_TRUE(service.Data(42, in.substr(30000)));
    EXPECT_EQ(ReadAll(conn, in.size()), in);
    const std::string out = Pattern(5000, 2);
    DWORD n = static_cast<DWORD>(out.size());
    ASSERT_EQ(manager->Write(conn, out.data(), &n), 0u);
    EXPECT_EQ(n, out.size());
    // Write reports success once its message is queued for the pipe, so the service's copy has to
    // be waited for before it is looked at.
    ASSERT_TRUE(service.WaitForCount(PROXYAPI_DATA, 1, 3000));
    const Received sent = service.MessagesOfType(PROXYAPI_DATA)[0];
    EXPECT_EQ(sent.header.dwConnId, 42u);
    EXPECT_EQ(sent.bytes.substr(kHeaderSize), out);

    DWORD state = 0;
    ASSERT_EQ(manager->GetState(l5000, &state), 0u);
    // GetState tells the kinds of handle apart: 2 for a listener, 1 for a connection.
    EXPECT_EQ(state, 2u);
    ASSERT_EQ(manager->GetState(conn, &state), 0u);
    EXPECT_EQ(state, 1u);
}

// Both listeners ask for port 3389 (0xD3D) and both succeed. Only the port field differs on the
// wire: the transit one sends 0x80000D3D.
TEST_F(Manager, ListenSendsThePortAndMarksTransitListenersWithBit31) {
    KSHANDLE plain = 0, transit = 0;
    ASSERT_EQ(manager->Listen(3389, &plain, FALSE), 0u);
    ASSERT_EQ(manager->Listen(3389, &transit, TRUE), 0u);
    // No wait is needed: a listen returns only after the service has answered it, so both requests
    // are already recorded.
    const std::vector<Received> listens = service.MessagesOfType(PROXYAPI_LISTEN);
    ASSERT_EQ(listens.size(), 2u);
    EXPECT_EQ(listens[0].header.portId, 3389u);
    EXPECT_EQ(listens[1].header.portId, 0x80000000u | 3389u);
    for (const Received& r : listens) {
        // A Length of 32 is the bare tunnel header with no body. The nonzero RequestId is what the
        // service's reply repeats, so that the waiting caller can be found.
        EXPECT_EQ(r.header.Length, 32u);
        EXPECT_NE(r.header.RequestId, 0u);
        EXPECT_EQ(r.header.Status, 0u);
        EXPECT_EQ(r.header.dwConnId, 0u);
        EXPECT_EQ(r.header.dwStatus, 0u);
        EXPECT_EQ(r.header.dwOpenId, 0u);
    }
}

TEST_F(Manager, WritesAreOneDataMessageEachWithTheBytesAtOffset32) {
    const KSHANDLE conn = Open(80);
    ASSERT_NE(conn, 0u);
    const std::string hundred = Pattern(100, 3);
    DWORD n = 100;
    ASSERT_EQ(manager->Write(conn, hundred.data(), &n), 0u);
    // A write of no bytes is not swallowed: it still sends one data message, whose Length is the
    // 32 header bytes alone, against 32 + 100 = 132 for the first write.
    n = 0;
    ASSERT_EQ(manager->Write(conn, hundred.data(), &n), 0u);
    ASSERT_TRUE(service.WaitForCount(PROXYAPI_DATA, 2, 3000));
    const std::vector<Received> data = service.MessagesOfType(PROXYAPI_DATA);
    EXPECT_EQ(data[0].header.Length, 132u);
    EXPECT_EQ(data[0].bytes.size(), 132u);
    EXPECT_EQ(data[0].bytes.substr(32), hundred);
    EXPECT_EQ(data[0].header.dwConnId, service.ConnIdOfOpen(0));
    EXPECT_EQ(data[0].header.RequestId, 0u);
    EXPECT_EQ(data[1].header.Length, 32u);

    const Received open = service.MessagesOfType(PROXYAPI_OPEN)[0];
    EXPECT_EQ(open.header.portId, 80u);
    // The manager's first open carries open id 1. A synchronous open has a RequestId as well; an
    // asynchronous one has 0 there and is matched by its open id.
    EXPECT_EQ(open.header.dwOpenId, 1u);
    EXPECT_NE(open.header.RequestId, 0u);
}

TEST_F(Manager, ReadJoinsMessagesAndKeepsTheRestOfAPartlyReadOne) {
    const KSHANDLE conn = Open(80);
    const DWORD id = service.ConnIdOfOpen(0);
    const std::string a = Pattern(60, 4), b = Pattern(60, 5);
    ASSERT_TRUE(service.Data(id, a));
    ASSERT_TRUE(service.Data(id, b));
    // Both messages must be queued before the read, or the result would depend on when the second
    // one arrives.
    ASSERT_TRUE(testenv::WaitFor([&] { return manager->QueuedBytes(conn) == 120; }, 3000));
    char buf[100];
    DWORD n = 100;
    ASSERT_EQ(manager->Read(conn, buf, &n, 1000), 0u);
    ASSERT_EQ(n, 100u);
    // The read takes all 60 bytes of the first message and 40 of the second; the 20 left over stay
    // at the front of the queue for the next read, which succeeds although it asks for 100.
    EXPECT_EQ(std::string(buf, 100), a + b.substr(0, 40));
    n = 100;
    ASSERT_EQ(manager->Read(conn, buf, &n, 100), 0u);
    EXPECT_EQ(std::string(buf, n), b.substr(40));
}

// Large data messages stay where the pipe's reader read them until read: one
// connection's (one of them partly read) must keep their bytes while far more
// than the pipe's segments hold flows past on another connection, and read
// in pieces of any size they come out whole and in order. Small messages
// queued between them come out in their place.
TEST_F(Manager, LargeMessagesReadInPiecesKeepTheirBytesWhileOthersFlowPast) {
    const KSHANDLE a = Open(80);
    const KSHANDLE b = Open(81);
    const DWORD idA = service.ConnIdOfOpen(0), idB = service.ConnIdOfOpen(1);
    const std::string first = Pattern(3 * 65536 + 123, 7), small = Pattern(50, 8), last = Pattern(100000, 9);
    ASSERT_TRUE(service.Data(idA, first));
    std::string gotA(first.size() + small.size() + last.size(), '\0');
    DWORD n = 5000;
    ASSERT_TRUE(testenv::WaitFor([&] { return manager->QueuedBytes(a) == first.size(); }, 3000));
    EXPECT_GT(manager->HeldSegmentBytes(a), 0u) << "a large message is kept where it was read";
    ASSERT_EQ(manager->Read(a, &gotA[0], &n, 1000), 0u);
    ASSERT_EQ(n, 5000u);
    ASSERT_TRUE(service.Data(idA, small));
    ASSERT_TRUE(service.Data(idA, last));
    for (unsigned round = 0; round < 40; ++round) {
        const std::string passing = Pattern(70000, 100 + round);
        ASSERT_TRUE(service.Data(idB, passing));
        std::string got(passing.size(), '\0');
        for (size_t at = 0; at < got.size();) {
            DWORD k = static_cast<DWORD>(got.size() - at);
            ASSERT_EQ(manager->Read(b, &got[at], &k, 3000), 0u) << "round " << round;
            at += k;
        }
        ASSERT_EQ(got, passing) << "round " << round;
    }
    for (size_t at = 5000; at < gotA.size();) {
        DWORD k = static_cast<DWORD>(std::min<size_t>(4099, gotA.size() - at));
        ASSERT_EQ(manager->Read(a, &gotA[at], &k, 3000), 0u);
        at += k;
    }
    EXPECT_TRUE(gotA == first + small + last);
    EXPECT_EQ(manager->QueuedBytes(a), 0u);
    EXPECT_EQ(manager->HeldSegmentBytes(a), 0u);
}

// Small data messages are copied out of the pipe's segments: however many
// wait unread, they keep no segment from reuse.
TEST_F(Manager, SmallMessagesKeepNoSegmentWhileTheyWait) {
    const KSHANDLE conn = Open(80);
    const DWORD id = service.ConnIdOfOpen(0);
    std::string sent;
    for (unsigned i = 0; i < 200; ++i) {
        const std::string m = Pattern(1000 + i, 20 + i);
        ASSERT_TRUE(service.Data(id, m));
        sent += m;
    }
    ASSERT_TRUE(testenv::WaitFor([&] { return manager->QueuedBytes(conn) == sent.size(); }, 3000));
    EXPECT_EQ(manager->HeldSegmentBytes(conn), 0u);
    std::string got(sent.size(), '\0');
    DWORD n = static_cast<DWORD>(got.size());
    ASSERT_EQ(manager->Read(conn, &got[0], &n, 3000), 0u);
    EXPECT_EQ(n, sent.size());
    EXPECT_TRUE(got == sent);
}

// The far side closes with 50 bytes queued: writes are refused, the 50 bytes
// are still read, then the handle is gone. A read with room for more gets the
// 50 with success (what arrived before the close is the caller's).
TEST_F(Manager, FarSideCloseLeavesQueuedBytesToRead) {
    for (DWORD room : {50u, 100u}) {
        SCOPED_TRACE(room);
        service.ClearMessages();
        const KSHANDLE conn = Open(80);
        Register(conn);
        // The index counts opens over both rounds: clearing the recorded messages at the top of
        // the loop does not restart it, so the second round's open is number 1.
        const DWORD id = service.ConnIdOfOpen(room == 50 ? 0 : 1);
        const std::string fifty = Pattern(50, room);
        ASSERT_TRUE(service.Data(id, fifty));
        ASSERT_TRUE(service.Closed(id, 80));
        // Event 4 comes while the 50 bytes are still unread. Waiting for it makes sure the write
        // below meets a closed connection.
        ASSERT_TRUE(events.WaitFor(conn, CONN_EVENT_CLOSED, 3000));
        DWORD n = 10;
        EXPECT_EQ(manager->Write(conn, "0123456789", &n), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(n, 0u);
        char buf[100];
        n = room;
        EXPECT_EQ(manager->Read(conn, buf, &n, 1000), 0u);
        EXPECT_EQ(n, 50u);
        EXPECT_EQ(std::string(buf, n), fifty);
        // With room for 50 the first read is filled exactly and does not reach the close, so a
        // second read is needed to end the handle. With room for 100 the first read runs into the
        // close itself: it returns the 50 bytes and the handle is already gone.
        if (room == 50) {
            // The last byte is read; the next read finds the close.
            n = 10;
            EXPECT_EQ(manager->Read(conn, buf, &n, 100), static_cast<DWORD>(ERROR_NOT_CONNECTED));
        }
        EXPECT_FALSE(manager->OwnsHandle(conn));
        n = 10;
        EXPECT_EQ(manager->Read(conn, buf, &n, 0), static_cast<DWORD>(ERROR_NOT_CONNECTED));
        EXPECT_EQ(events.EventsOf(conn), std::vector<DWORD>({CONN_EVENT_CONNECTED, CONN_EVENT_CLOSED}));
        // Closed by the far side: the library sends no close of its own.
        EXPECT_EQ(service.Count(PROXYAPI_CLOSED), 0u);
    }
}

TEST_F(Manager, ReadAndAcceptTimeOutWithErrorTimeout) {
    const KSHANDLE conn = Open(80);
    const KSHANDLE listener = ListenOn(81);
    char buf[10];
    DWORD n = 10;
    // A limit of 0 only polls: with nothing queued the answer is ERROR_TIMEOUT, and the count is
    // set to 0.
    EXPECT_EQ(manager->Read(conn, buf, &n, 0), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(n, 0u);
    n = 10;
    const DWORD start = GetTickCount();
    EXPECT_EQ(manager->Read(conn, buf, &n, 300), static_cast<DWORD>(ERROR_TIMEOUT));
    // 50 ms below the limit asked for, because GetTickCount advances in coarse steps and can show
    // less time than has passed.
    EXPECT_GE(GetTickCount() - start, 250u);
    // Starts at 1 so that the check for 0 proves that a timed-out Accept clears the handle.
    KSHANDLE accepted = 1;
    EXPECT_EQ(manager->Accept(listener, 100, &accepted), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(accepted, 0u);
    // Bytes that came before the time-out are a success with their count.
    ASSERT_TRUE(service.Data(service.ConnIdOfOpen(0), "abc"));
    n = 10;
    EXPECT_EQ(manager->Read(conn, buf, &n, 300), 0u);
    EXPECT_EQ(std::string(buf, n), "abc");
}

// Write answers 2 until the open notice says connected; then event 1.
TEST_F(Manager, AsynchronousConnectBecomesUsableWithItsOpenNotice) {
    // Keeps the service from answering the open by itself, so the state before the notice can be
    // examined for as long as needed.
    service.HoldAsyncOpens(true);
    KSHANDLE conn = 0;
    ASSERT_EQ(manager->Connect(8080, &conn, TRUE), 0u);
    ASSERT_NE(conn, 0u);
    Register(conn);
    ASSERT_TRUE(service.WaitForCount(PROXYAPI_OPEN, 1, 3000));
    const Received open = service.MessagesOfType(PROXYAPI_OPEN)[0];
    EXPECT_EQ(open.header.RequestId, 0u);
    EXPECT_EQ(open.header.portId, 8080u);
    DWORD n = 4;
    EXPECT_EQ(manager->Write(conn, "ping", &n), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(n, 0u);
    DWORD state = 0;
    EXPECT_EQ(manager->GetState(conn, &state), 0u);
    // The state is 1 even before the notice, so GetState cannot tell a caller whether the
    // connection is usable yet; event 1 can.
    EXPECT_EQ(state, 1u);
    // The notice is matched by the open id of the request and brings the connection id, 555, which
    // later data messages must carry.
    ASSERT_TRUE(service.SendToAll(Message(PROXYAPI_OPEN, 8080, 555, 0, open.header.dwOpenId)));
    ASSERT_TRUE(events.WaitFor(conn, CONN_EVENT_CONNECTED, 3000));
    n = 4;
    ASSERT_EQ(manager->Write(conn, "ping", &n), 0u);
    ASSERT_TRUE(service.WaitForCount(PROXYAPI_DATA, 1, 3000));
    EXPECT_EQ(service.MessagesOfType(PROXYAPI_DATA)[0].header.dwConnId, 555u);
}

TEST_F(Manager, OpenNoticeStatusGivesTheEvent) {
    struct Case {
        DWORD status;
        DWORD event;
    };
    const Case cases[] = {{0, CONN_EVENT_CONNECTED}, {1, CONN_EVENT_ERROR}, {5, CONN_EVENT_CLOSED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        service.SetOpenStatus(c.status);
        KSHANDLE conn = 0;
        ASSERT_EQ(manager->Connect(80, &conn, TRUE), 0u);
        // The notice may arrive before this registration; events that came earlier are held back
        // for it, so none is missed.
        Register(conn);
        ASSERT_TRUE(events.WaitFor(conn, c.event, 3000));
        EXPECT_EQ(events.EventsOf(conn), std::vector<DWORD>{c.event});
        // A failed open stays until its owner closes it, and its close sends nothing.
        service.ClearMessages();
        EXPECT_EQ(manager->Close(conn), 0u);
        // A message that must not come cannot be waited for, so this gives a wrong close time to
        // arrive before the count is taken.
        Sleep(50);
        EXPECT_EQ(service.Count(PROXYAPI_CLOSED), c.status == 0 ? 1u : 0u);
    }
}

// Unlike Write, which is refused and leaves the opening handle in place, Read ends it. The answer
// is ERROR_NOT_CONNECTED and not a time-out, even with a limit of 0.
TEST_F(Manager, ReadBeforeTheOpenNoticeEndsTheConnection) {
    service.HoldAsyncOpens(true);
    KSHANDLE conn = 0;
    ASSERT_EQ(manager->Connect(80, &conn, TRUE), 0u);
    char buf[4];
    DWORD n = 4;
    EXPECT_EQ(manager->Read(conn, buf, &n, 0), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    EXPECT_FALSE(manager->OwnsHandle(conn));
    // Never opened: no close is sent.
    EXPECT_EQ(manager->Close(conn), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(service.Count(PROXYAPI_CLOSED), 0u);
}

TEST_F(Manager, AcceptedWithAlreadyExistsClosesThatConnectionInstead) {
    const KSHANDLE listener = ListenOn(3389);
    Register(listener);
    ASSERT_TRUE(service.Accepted(3389, 900));
    ASSERT_TRUE(events.WaitFor(listener, CONN_EVENT_CONNECTED, 3000));
    KSHANDLE conn = 0;
    ASSERT_EQ(manager->Accept(listener, 1000, &conn), 0u);
    Register(conn);
    // 183 for the same connection id: handled as its close, nothing offered.
    ASSERT_TRUE(service.Accepted(3389, 900, ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(events.WaitFor(conn, CONN_EVENT_CLOSED, 3000));
    // With nothing queued the handle goes with the close; unread bytes would have kept it until
    // they were read.
    EXPECT_FALSE(manager->OwnsHandle(conn));
    KSHANDLE again = 0;
    EXPECT_EQ(manager->Accept(listener, 200, &again), static_cast<DWORD>(ERROR_TIMEOUT));
    // The single event is from the first, genuine accept; the message with status 183 must add
    // none.
    EXPECT_EQ(events.EventsOf(listener).size(), 1u);
}

// A listener with a backlog of three.
class ManagerBacklog : public TunnelRig {
protected:
    TunnelLimits Limits() override {
        TunnelLimits l = ShortLimits();
        l.acceptBacklog = 3;
        return l;
    }
};

// Connections nobody accepted fill the listener's backlog; the next is turned
// away at the service, and once one is accepted there is room again.
TEST_F(ManagerBacklog, ConnectionsPastTheBacklogAreTurnedAwayAtTheService) {
    const KSHANDLE listener = ListenOn(3389);
    for (DWORD id = 601; id <= 604; ++id) ASSERT_TRUE(service.Accepted(3389, id));
    ASSERT_TRUE(testenv::WaitFor([&] { return service.ClosedByLibrary(604); }, 5000)) << "a fourth was kept";
    for (DWORD id = 601; id <= 603; ++id) EXPECT_FALSE(service.ClosedByLibrary(id)) << id;
    KSHANDLE conn = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(manager->Accept(listener, 1000, &conn), 0u) << i;
    EXPECT_EQ(manager->Accept(listener, 200, &conn), static_cast<DWORD>(ERROR_TIMEOUT));
    ASSERT_TRUE(service.Accepted(3389, 605));
    ASSERT_EQ(manager->Accept(listener, 2000, &conn), 0u);
    EXPECT_FALSE(service.ClosedByLibrary(605));
}

TEST_F(Manager, ShortAndUnknownMessagesAreIgnored) {
    const KSHANDLE conn = Open(80);
    const DWORD id = service.ConnIdOfOpen(0);
    std::string twenty = Message(PROXYAPI_DATA, 0, id, 0, 0).substr(0, 20);
    // The Length is rewritten to the 20 bytes really sent, so the framing is consistent and the
    // message is dropped only for being shorter than the 32-byte tunnel header.
    pipewire::WriteDword(&twenty[0], 0, 20);
    ASSERT_TRUE(service.SendToAll(twenty));
    ASSERT_TRUE(service.Data(id + 1000, "for nobody"));
    std::string notice = Bytes("\x0c\0\0\0\0\0\0\0\xca\x08\0\0", 12);
    ASSERT_TRUE(service.SendToAll(notice));
    // Messages whose Length stops before Type, in frames that carry more:
    // what follows their Length (here a close of the connection) is not theirs.
    for (DWORD length : {12u, 15u}) {
        std::string cut = Message(PROXYAPI_CLOSED, 80, id, 0, 0);
        pipewire::WriteDword(&cut[0], 0, length);
        ASSERT_TRUE(service.SendToAll(cut));
    }
    // These carry the live connection's id, so acting on one by mistake would disturb the
    // connection that the last read checks.
    for (DWORD type : {0u, 4u, 6u, 9u, 0xFFFFFFFFu}) ASSERT_TRUE(service.SendToAll(Message(type, 80, id, 0, 0, "xx")));
    ASSERT_TRUE(service.Data(id, "after"));
    // Everything before "after" was dropped; the connection works on.
    char buf[16];
    DWORD n = 16;
    // Messages are handled in order, so a payload wrongly let through, such as "xx", would stand
    // before "after" in this read.
    ASSERT_EQ(manager->Read(conn, buf, &n, 2000), 0u);
    EXPECT_EQ(std::string(buf, n), "after");
    EXPECT_TRUE(manager->OwnsHandle(conn));
}

TEST_F(Manager, LosingThePipeEndsEveryHandleWithEventFour) {
    const KSHANDLE listener = ListenOn(3389);
    const KSHANDLE open = Open(80);
    service.HoldAsyncOpens(true);
    KSHANDLE opening = 0;
    ASSERT_EQ(manager->Connect(81, &opening, TRUE), 0u);
    for (KSHANDLE h : {listener, open, opening}) Register(h);
    // An asynchronous connect does not wait for the service. Seeing its open there first makes
    // sure the pipe is lost with that open still unanswered.
    ASSERT_TRUE(service.WaitForCount(PROXYAPI_OPEN, 2, 3000));
    service.Server().DropAll();
    for (KSHANDLE h : {listener, open, opening}) {
        ASSERT_TRUE(events.WaitFor(h, CONN_EVENT_CLOSED, 3000)) << std::hex << h;
        // The handle must already be gone when its event 4 has been seen, for the listener and the
        // unfinished open as well as the open connection.
        EXPECT_FALSE(manager->OwnsHandle(h));
    }
    EXPECT_EQ(events.EventsOf(open), std::vector<DWORD>({CONN_EVENT_CONNECTED, CONN_EVENT_CLOSED}));
    // The client comes back by itself.
    EXPECT_TRUE(service.WaitForClients(1, 5000));
}

TEST_F(Manager, CloseSendsClosedOrUnlistenAndCloseTransitHandleFiresEventFour) {
    const KSHANDLE listener = ListenOn(3389);
    const KSHANDLE conn = Open(80);
    const KSHANDLE transit = Open(81);
    for (KSHANDLE h : {listener, conn, transit}) Register(h);
    ASSERT_TRUE(events.WaitFor(transit, CONN_EVENT_CONNECTED, 3000));
    EXPECT_EQ(manager->Close(listener), 0u);
    EXPECT_EQ(manager->Close(conn), 0u);
    // Sends the same closed message as Close, but also fires event 4 at the handle's own callback.
    EXPECT_EQ(manager->CloseTransitHandle(transit), 0u);
    EXPECT_EQ(manager->Close(conn), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(service.WaitForCount(PROXYAPI_CLOSED, 2, 3000));
    ASSERT_TRUE(service.WaitForCount(PROXYAPI_UNLISTEN, 1, 3000));
    EXPECT_EQ(service.MessagesOfType(PROXYAPI_UNLISTEN)[0].header.portId, 3389u);
    // The order of the recorded messages follows the order of the calls above: first the plain
    // connection, then the transit one.
    EXPECT_EQ(service.MessagesOfType(PROXYAPI_CLOSED)[0].header.dwConnId, service.ConnIdOfOpen(0));
    EXPECT_EQ(service.MessagesOfType(PROXYAPI_CLOSED)[1].header.dwConnId, service.ConnIdOfOpen(1));
    ASSERT_TRUE(events.WaitFor(transit, CONN_EVENT_CLOSED, 3000));
    Sleep(100);
    // Close fires no event.
    EXPECT_TRUE(events.EventsOf(listener).empty());
    EXPECT_EQ(events.EventsOf(conn), std::vector<DWORD>{CONN_EVENT_CONNECTED});
}

TEST_F(Manager, BandwidthMessagesCarryTheSelectorOrTheConnectionsPort) {
    const KSHANDLE conn = Open(4711);
    // The selector travels in the port field and the limit in four bytes behind the header, at
    // offset 32, which makes 36 in all. The call for one connection puts the port it was opened
    // with, 4711, in the same field.
    EXPECT_EQ(manager->SetBandwidthLimit(77, 123456), 0u);
    EXPECT_EQ(manager->SetConnectionBandwidthLimit(conn, 999), 0u);
    EXPECT_EQ(manager->SetConnectionBandwidthLimit(conn + 1000, 999), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(service.WaitForCount(PROXYAPI_BANDWIDTH, 2, 3000));
    const std::vector<Received> b = service.MessagesOfType(PROXYAPI_BANDWIDTH);
    EXPECT_EQ(b[0].bytes.size(), 36u);
    EXPECT_EQ(b[0].header.Length, 36u);
    EXPECT_EQ(b[0].header.portId, 77u);
    EXPECT_EQ(pipewire::ReadDword(b[0].bytes.data(), 32), 123456u);
    EXPECT_EQ(b[1].header.portId, 4711u);
    EXPECT_EQ(pipewire::ReadDword(b[1].bytes.data(), 32), 999u);
}

TEST_F(Manager, HandlesAreUniqueAcrossManagersAndStateAnswersOnlyForItsOwn) {
    const std::wstring otherName = name + L"-b";
    TunnelPipeFixture otherService(otherName);
    ASSERT_TRUE(otherService.Start());
    // Declared after its service, so it is destroyed first and its pipe server outlives it.
    CTSConnMgr other(otherName.c_str());
    ASSERT_EQ(other.Start(), 0u);
    ASSERT_TRUE(otherService.WaitForClients(1, 5000));
    KSHANDLE a = ListenOn(1), b = 0;
    ASSERT_EQ(other.Listen(1, &b, FALSE), 0u);
    // Both managers listen on port 1, yet the handles differ, so a handle alone identifies the
    // manager that owns it.
    EXPECT_NE(a, b);
    // The 77 shows that a refused GetState leaves the caller's variable untouched.
    DWORD state = 77;
    EXPECT_EQ(manager->GetState(b, &state), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(state, 77u);
    EXPECT_FALSE(manager->OwnsHandle(b));
    EXPECT_TRUE(other.OwnsHandle(b));
    other.CloseAll();
}

}  // namespace
