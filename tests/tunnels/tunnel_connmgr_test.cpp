// Tunnels through the connection manager: callbacks that call back in,
// held-back events, synchronous connect retries and the removal of a tunnel
// manager, managers kept alive while a call is inside, shutdown.
#include "TunnelRig.h"

#include "connmgr/ConnectionManager.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace tunneltest;
using namespace tunnelwire;

namespace {

class ConnMgr : public ::testing::Test {
protected:
    void SetUp() override {
        g_pLogger = &capture;
        cm.SetTunnelLimits(ShortLimits());
        ASSERT_TRUE(service.Start());
    }
    void TearDown() override {
        cm.Stop();
        service.Stop();
        g_pLogger = nullptr;
    }
    KSHANDLE Connect(DWORD port, DWORD expect = 0) {
        ProtocolParameter p = TunnelRecord(name, port);
        KSHANDLE h = 0;
        EXPECT_EQ(cm.ConnectTo(&p, FALSE, 1, &h), expect);
        return h;
    }
    KSHANDLE Listen(DWORD port) {
        ProtocolParameter p = TunnelRecord(name, port);
        KSHANDLE h = 0;
        EXPECT_EQ(cm.ListenFrom(&p, &h, FALSE), 0u);
        return h;
    }

    std::wstring name = sessiontest::FreshSessionText();
    TunnelPipeFixture service{name};
    CConnectionManager cm;
    EventLog events;
    EventLog second;
    SessionLogCapture capture;
};

// A synchronous connect queues event 1 before anyone can register for it.
TEST_F(ConnMgr, HeldBackEventGoesOnlyToAMatchingRegistration) {
    const KSHANDLE h = Connect(80);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(cm.RegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED, EventLog::Callback, events.Context()), 0u);
    Sleep(200);
    EXPECT_EQ(events.Count(), 0u) << "delivered to a mask without its bit";
    ASSERT_EQ(cm.RegisterConnectionEventsCallback(h, CONN_EVENT_CONNECTED, EventLog::Second, second.Context()), 0u);
    ASSERT_TRUE(second.WaitFor(h, CONN_EVENT_CONNECTED | 0x100, 3000));
    // Two callbacks, masks 4 and 1: the close reaches only the first.
    ASSERT_TRUE(service.Closed(service.ConnIdOfOpen(0)));
    ASSERT_TRUE(events.WaitFor(h, CONN_EVENT_CLOSED, 3000));
    Sleep(100);
    EXPECT_EQ(events.EventsOf(h), std::vector<DWORD>{CONN_EVENT_CLOSED});
    EXPECT_EQ(second.EventsOf(h), std::vector<DWORD>{CONN_EVENT_CONNECTED | 0x100});
    // A mask of 0 for a callback not registered, and any registration for an unknown handle: 2.
    const KSHANDLE l = Listen(1);
    EXPECT_EQ(cm.RegisterConnectionEventsCallback(l, 0, EventLog::Callback, 1), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(cm.RegisterConnectionEventsCallback(l + 4096, 1, EventLog::Callback, 1),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

struct CallbackCalls {
    CConnectionManager* cm;
    ProtocolParameter record;
    std::atomic<DWORD> closeResult{0xFFFFFFFFu};
    std::atomic<DWORD> connectResult{0xFFFFFFFFu};
    std::atomic<KSHANDLE> opened{0};
    std::atomic<bool> registeredMeanwhile{false};
    std::thread registrar;
    ~CallbackCalls() {
        if (registrar.joinable()) registrar.join();
    }
};
CallbackCalls* g_calls = nullptr;

void CALLBACK Noop(KSHANDLE, DWORD, DWORD) {}

void CALLBACK ClosesItself(KSHANDLE h, DWORD event, DWORD) {
    if (event == CONN_EVENT_CONNECTED) g_calls->closeResult = g_calls->cm->CloseConnection(h);
}

void CALLBACK OpensAnother(KSHANDLE h, DWORD event, DWORD) {
    if (event != CONN_EVENT_CONNECTED) return;
    // Another thread registers on this manager while this callback runs: it
    // must not wait for the callback to end. (Joined by the test, so a
    // registration that does wait fails the test instead of hanging it.)
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> registered = done->get_future();
    g_calls->registrar = std::thread([h, done] {
        if (g_calls->cm->RegisterConnectionEventsCallback(h, CONN_EVENT_CLOSED, Noop, 0) == 0) done->set_value();
    });
    g_calls->registeredMeanwhile = registered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Nothing more while a registration waits: a connect now would wait for
    // the table that registration holds.
    if (!g_calls->registeredMeanwhile) {
        g_calls->connectResult = ERROR_POSSIBLE_DEADLOCK;
        return;
    }
    KSHANDLE n = 0;
    g_calls->connectResult = g_calls->cm->ConnectTo(&g_calls->record, FALSE, 1, &n);
    g_calls->opened = n;
}

TEST_F(ConnMgr, CallbacksMayCloseTheirHandleAndOpenAnother) {
    CallbackCalls calls;
    calls.cm = &cm;
    calls.record = TunnelRecord(name, 90);
    g_calls = &calls;
    const KSHANDLE a = Connect(80);
    ASSERT_EQ(cm.RegisterConnectionEventsCallback(a, CONN_EVENT_CONNECTED, ClosesItself, 0), 0u);
    ASSERT_TRUE(testenv::WaitFor([&] { return calls.closeResult.load() != 0xFFFFFFFFu; }, 3000));
    EXPECT_EQ(calls.closeResult.load(), 0u);
    DWORD state;
    EXPECT_EQ(cm.GetConnectionState(a, &state), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    const KSHANDLE b = Connect(81);
    ASSERT_EQ(cm.RegisterConnectionEventsCallback(b, CONN_EVENT_CONNECTED, OpensAnother, 0), 0u);
    ASSERT_TRUE(testenv::WaitFor([&] { return calls.connectResult.load() != 0xFFFFFFFFu; }, 10000))
        << "a callback that connects never got its answer";
    EXPECT_EQ(calls.connectResult.load(), 0u);
    EXPECT_NE(calls.opened.load(), 0u);
    if (calls.registrar.joinable()) calls.registrar.join();
    EXPECT_TRUE(calls.registeredMeanwhile.load()) << "a registration waited for a callback to end";
    ASSERT_EQ(cm.GetConnectionState(calls.opened, &state), 0u);
    EXPECT_EQ(state, 1u);
    g_calls = nullptr;
}

// Three refused attempts, each followed by a pause of a second. A tunnel
// manager that carries other handles stays, and they with it: one failed
// connect ends nothing else. One that carries nothing goes, with its pipe.
TEST_F(ConnMgr, SynchronousConnectRetriesASecondApartAndRemovesOnlyAnUnusedManager) {
    const KSHANDLE listener = Listen(3389);
    ASSERT_EQ(cm.RegisterConnectionEventsCallback(listener, 0xFF, EventLog::Callback, events.Context()), 0u);
    service.SetOpenStatus(ERROR_ACCESS_DENIED);
    ProtocolParameter p = TunnelRecord(name, 80);
    KSHANDLE h = 1;
    const DWORD start = GetTickCount();
    EXPECT_EQ(cm.ConnectTo(&p, FALSE, 3, &h), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    const DWORD took = GetTickCount() - start;
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(service.Count(PROXYAPI_OPEN), 3u);
    EXPECT_GE(took, 2900u);
    EXPECT_LT(took, 6000u);
    EXPECT_EQ(cm.TunnelManagerNames().size(), 1u) << "the manager went with the listener it carries";
    DWORD state = 0;
    EXPECT_EQ(cm.GetConnectionState(listener, &state), 0u);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(events.EventsOf(listener), std::vector<DWORD>()) << "the listener was ended by another's failed connect";

    // Carrying nothing, it goes with the next failed connect, and leaves its pipe.
    EXPECT_EQ(cm.CloseConnection(listener), 0u);
    service.ClearMessages();
    // Zero attempts is one attempt.
    EXPECT_EQ(cm.ConnectTo(&p, FALSE, 0, &h), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(service.Count(PROXYAPI_OPEN), 1u);
    EXPECT_TRUE(cm.TunnelManagerNames().empty());
    EXPECT_TRUE(testenv::WaitFor([&] { return service.Server().ClientCount() == 0; }, 5000));
}

TEST_F(ConnMgr, NoServiceEndsTheRetriesAtOnce) {
    ProtocolParameter p = TunnelRecord(sessiontest::FreshSessionText(), 80);
    KSHANDLE h = 1;
    const DWORD start = GetTickCount();
    EXPECT_EQ(cm.ConnectTo(&p, FALSE, 5, &h), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    EXPECT_LT(GetTickCount() - start, 4900u) << "more than the one attempt";
    EXPECT_EQ(h, 0u);
    EXPECT_TRUE(cm.TunnelManagerNames().empty());
}

// A record's text is opened as "\\.\pipe\" + text, and the record is the
// caller's memory: only a GUID text is used, so "..\" reaches no file (here
// one the test made, which "\\.\pipe\..\..\" + its path would open).
TEST_F(ConnMgr, OnlyAGuidTextIsOpenedAsASessionPipe) {
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring file = std::wstring(temp) + L"mvks-session-text-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    HANDLE made = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);
    const std::wstring refused[] = {
        L"..\\..\\" + file,
        L"..\\" + name,
        name + L"\\..\\..\\" + file,
        L"\\\\127.0.0.1\\share\\" + name,
        L"{" + name + L"}",
        std::wstring(259, L'a'),
        L"",
    };
    for (const std::wstring& text : refused) {
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        ProtocolParameter p = TunnelRecord(text, 80);
        KSHANDLE h = 1;
        EXPECT_EQ(cm.ConnectTo(&p, TRUE, 1, &h), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(h, 0u);
        h = 1;
        EXPECT_EQ(cm.ListenFrom(&p, &h, FALSE), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(h, 0u);
    }
    EXPECT_TRUE(cm.TunnelManagerNames().empty());
    WIN32_FILE_ATTRIBUTE_DATA attributes = {};
    ASSERT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &attributes));
    EXPECT_EQ(attributes.nFileSizeLow, 0u) << "tunnel messages were written into the file";
    DeleteFileW(file.c_str());
    // The session's own text still works.
    EXPECT_NE(Listen(3389), 0u);
}

TEST_F(ConnMgr, TextsThatDifferInCaseGetTwoManagers) {
    std::wstring upper = name;
    for (wchar_t& c : upper) c = towupper(c);
    ASSERT_NE(upper, name);
    Listen(1);
    ProtocolParameter p = TunnelRecord(upper, 2);
    KSHANDLE h = 0;
    // Pipe names ignore case: the same service answers both.
    ASSERT_EQ(cm.ListenFrom(&p, &h, FALSE), 0u);
    EXPECT_EQ(cm.TunnelManagerNames().size(), 2u);
}

TEST_F(ConnMgr, TunnelHandlesAnswerLikeTunnelsToTheOtherOperations) {
    const KSHANDLE h = Connect(80);
    DWORD local = 7, remote = 7, addr = 0;
    EXPECT_EQ(cm.GetConnectionInfo(h, &addr, &local, &addr, &remote), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
    EXPECT_EQ(local, 0u);
    EXPECT_EQ(remote, 0u);
    EXPECT_FALSE(cm.SslEnable(h, nullptr));
    SessionInfo info;
    std::wstring text;
    // No session manager is wired here.
    EXPECT_EQ(cm.GetTsSessionInfo(h, &info, &text), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(cm.GetTsSessionInfo(h + 1, &info, &text), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    const KSHANDLE l = Listen(5);
    DWORD state = 0;
    ASSERT_EQ(cm.GetConnectionState(l, &state), 0u);
    EXPECT_EQ(state, 2u);
    ASSERT_EQ(cm.GetConnectionState(h, &state), 0u);
    EXPECT_EQ(state, 1u);
}

// A read waiting without limit when the session ends: it returns, and the
// manager is destroyed only after it left.
TEST_F(ConnMgr, ManagerOutlivesTheCallsInsideIt) {
    const KSHANDLE h = Connect(80);
    const KSHANDLE l = Listen(81);
    std::atomic<DWORD> readResult{0xFFFFFFFFu}, acceptResult{0xFFFFFFFFu};
    std::thread reader([&] {
        char buf[8];
        DWORD n = 8;
        readResult = cm.ReadData(h, buf, &n, INFINITE);
    });
    std::thread accepter([&] {
        KSHANDLE a = 0;
        acceptResult = cm.Accept(l, INFINITE, &a);
    });
    Sleep(200);
    cm.OnSessionClosed(name.c_str());
    reader.join();
    accepter.join();
    EXPECT_EQ(readResult.load(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    EXPECT_EQ(acceptResult.load(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(cm.TunnelManagerNames().empty());
}

TEST_F(ConnMgr, AfterStopEveryTunnelHandleIsUnknown) {
    const KSHANDLE h = Connect(80);
    const KSHANDLE l = Listen(81);
    ASSERT_EQ(cm.RegisterConnectionEventsCallback(h, 0xFF, EventLog::Callback, events.Context()), 0u);
    cm.Stop();
    // Stop delivered the closes before it returned.
    EXPECT_EQ(events.EventsOf(h), std::vector<DWORD>({CONN_EVENT_CONNECTED, CONN_EVENT_CLOSED}));
    DWORD state;
    EXPECT_EQ(cm.GetConnectionState(h, &state), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(cm.GetConnectionState(l, &state), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(cm.CloseConnection(h), 0u);  // closing does nothing after Stop
    EXPECT_TRUE(cm.TunnelManagerNames().empty());
}

}  // namespace
