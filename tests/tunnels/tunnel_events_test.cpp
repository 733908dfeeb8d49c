// Held-back tunnel events against an event thread that is busy: an event that
// no callback of its handle takes is kept for a later registration whatever
// the timing, a delivered close takes what its handle still holds back, and
// a handle holds back only so many.
#include "TunnelRig.h"

using namespace tunneltest;
using namespace tunnelwire;

namespace {

// Holds the event thread inside a callback: says so once entered, then waits
// until let go (bounded, so a failed test cannot hang the manager's end).
struct Gate {
    testenv::Signal entered;
    testenv::Signal release;
    DWORD Context() const { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(this)); }
    static void CALLBACK Hold(KSHANDLE, DWORD, DWORD context) {
        Gate* g = reinterpret_cast<Gate*>(static_cast<uintptr_t>(context));
        g->entered.Set();
        g->release.WaitFor(10000);
    }
};

class Events : public TunnelRig {
protected:
    TunnelLimits Limits() override {
        TunnelLimits l = ShortLimits();
        l.heldBackPerHandle = kHeldBack;
        return l;
    }
    void TearDown() override {
        gate.release.Set();
        TunnelRig::TearDown();
    }

    // Every event queued so far has been through the event thread once this
    // returns: a fresh connection's event 1 comes out behind them.
    void Drain() {
        const KSHANDLE m = Open(9);
        ++opens;
        ASSERT_EQ(manager->RegisterConnectionEventsCallback(m, CONN_EVENT_CONNECTED, EventLog::Callback,
                                                            marks.Context()),
                  0u);
        ASSERT_TRUE(marks.WaitFor(m, CONN_EVENT_CONNECTED, 3000)) << "the event thread never got to the mark";
    }
    // A synchronous connect; the fixture's connection id comes with it.
    KSHANDLE OpenCounted(DWORD port, DWORD* connId) {
        const KSHANDLE h = Open(port);
        *connId = service.ConnIdOfOpen(opens++);
        return h;
    }

    static constexpr size_t kHeldBack = 3;
    Gate gate;
    EventLog second;
    EventLog marks;
    size_t opens = 0;
};

// A synchronous connect queues event 1 before its caller can register. A
// registration with mask 4 while that event still waits behind another
// handle's callback must leave it held back for the mask-1 registration that
// follows, exactly as when the registration came after its dispatch.
TEST_F(Events, RegistrationWithoutTheEventsBitWhileItIsQueuedLeavesItHeldBack) {
    DWORD busyId, id;
    const KSHANDLE busy = OpenCounted(80, &busyId);
    ASSERT_EQ(manager->RegisterConnectionEventsCallback(busy, CONN_EVENT_CONNECTED, Gate::Hold, gate.Context()), 0u);
    ASSERT_TRUE(gate.entered.WaitFor(3000)) << "the busy handle's event 1 never came";

    const KSHANDLE h = OpenCounted(81, &id);
    Register(h, CONN_EVENT_CLOSED);
    gate.release.Set();
    Drain();
    EXPECT_EQ(events.Count(), 0u) << "event 1 went to a mask without its bit";
    EXPECT_EQ(manager->HeldBackEvents(), 1u) << "event 1 was dropped instead of held back";

    ASSERT_EQ(manager->RegisterConnectionEventsCallback(h, CONN_EVENT_CONNECTED, EventLog::Second, second.Context()),
              0u);
    ASSERT_TRUE(second.WaitFor(h, CONN_EVENT_CONNECTED | 0x100, 3000)) << "the held-back event 1 was lost";
    Drain();
    EXPECT_EQ(second.EventsOf(h), std::vector<DWORD>{CONN_EVENT_CONNECTED | 0x100});
    EXPECT_EQ(manager->HeldBackEvents(), 0u);
    // The close goes to the mask-4 callback only, after the 1.
    ASSERT_TRUE(service.Closed(id, 81));
    ASSERT_TRUE(events.WaitFor(h, CONN_EVENT_CLOSED, 3000));
    Drain();
    EXPECT_EQ(events.EventsOf(h), std::vector<DWORD>{CONN_EVENT_CLOSED});
    EXPECT_EQ(second.EventsOf(h), std::vector<DWORD>{CONN_EVENT_CONNECTED | 0x100});
}

// A close that no callback takes is held back too; one that is delivered
// takes the handle's held-back events with its callbacks, so a connected
// never reaches anyone after the closed. The handle stays while 5 bytes wait.
TEST_F(Events, DeliveredCloseDropsWhatItsHandleHoldsBack) {
    DWORD id;
    const KSHANDLE held = OpenCounted(80, &id);
    Register(held, CONN_EVENT_CONNECTED);
    ASSERT_TRUE(events.WaitFor(held, CONN_EVENT_CONNECTED, 3000));
    ASSERT_TRUE(service.Data(id, "12345"));
    ASSERT_TRUE(service.Closed(id, 80));
    Drain();
    EXPECT_EQ(manager->HeldBackEvents(), 1u) << "a close that no callback takes was dropped";
    Register(held, CONN_EVENT_CLOSED);
    ASSERT_TRUE(events.WaitFor(held, CONN_EVENT_CLOSED, 3000));
    EXPECT_EQ(events.EventsOf(held), std::vector<DWORD>({CONN_EVENT_CONNECTED, CONN_EVENT_CLOSED}));

    const KSHANDLE h = OpenCounted(81, &id);
    Register(h, CONN_EVENT_CLOSED);
    Drain();
    ASSERT_EQ(manager->HeldBackEvents(), 1u);
    ASSERT_TRUE(service.Data(id, "12345"));
    ASSERT_TRUE(service.Closed(id, 81));
    ASSERT_TRUE(events.WaitFor(h, CONN_EVENT_CLOSED, 3000));
    EXPECT_EQ(manager->HeldBackEvents(), 0u) << "the closed handle still holds back its event 1";
    ASSERT_TRUE(manager->OwnsHandle(h));
    ASSERT_EQ(manager->RegisterConnectionEventsCallback(h, CONN_EVENT_CONNECTED, EventLog::Second, second.Context()),
              0u);
    Drain();
    EXPECT_EQ(second.EventsOf(h), std::vector<DWORD>{}) << "event 1 delivered after the close";
    EXPECT_EQ(events.EventsOf(h), std::vector<DWORD>{CONN_EVENT_CLOSED});
}

// A listener that nobody registers for, or that is registered for closes
// only, gets an event 1 for every connection the service offers. It holds
// back the newest few; the oldest go, logged once.
TEST_F(Events, AHandleHoldsBackOnlyItsNewestEvents) {
    struct Case {
        const char* name;
        DWORD mask;  // 0: no registration
    };
    const Case cases[] = {{"no callback", 0}, {"closes only", CONN_EVENT_CLOSED}};
    DWORD port = 3000;
    DWORD connId = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KSHANDLE l = ListenOn(++port);
        if (c.mask) Register(l, c.mask);
        const size_t offered = kHeldBack + 2;
        for (size_t i = 0; i < offered; ++i) ASSERT_TRUE(service.Accepted(port, ++connId));
        Drain();
        EXPECT_EQ(manager->HeldBackEvents(), kHeldBack);
        const std::wstring dropping = L"tunnel handle " + std::to_wstring(l) + L" holds back 3 events";
        size_t logged = 0;
        for (const SessionLogCapture::Line& line : capture.Lines())
            logged += (line.level == LOG_WARNING && line.text.find(dropping) != std::wstring::npos) ? 1 : 0;
        EXPECT_EQ(logged, 1u) << "the first dropped event is logged, and only that one";

        ASSERT_EQ(manager->RegisterConnectionEventsCallback(l, CONN_EVENT_CONNECTED, EventLog::Second,
                                                            second.Context()),
                  0u);
        Drain();
        EXPECT_EQ(second.EventsOf(l), std::vector<DWORD>(kHeldBack, CONN_EVENT_CONNECTED | 0x100));
        EXPECT_EQ(manager->HeldBackEvents(), 0u);
        for (size_t i = 0; i < offered; ++i) {
            KSHANDLE accepted = 0;
            ASSERT_EQ(manager->Accept(l, 1000, &accepted), 0u) << i;
        }
        EXPECT_EQ(manager->Close(l), 0u);
    }
}

}  // namespace
