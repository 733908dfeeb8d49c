// The single-pipe client against a scripted service on a pipe of this test's own.
#include "PipeClientRig.h"

#include "helpers/SessionPipeFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

using valtlib::CValtException;

namespace {

// These tests check how the client pairs replies with requests, times out, reconnects and passes
// on notifications. Rig starts a ScriptedService and a RecordingClient on the same fresh pipe
// name. DoTransact sends one request and packs the code, reply and time taken into a
// TransactResult; where a test must act during the wait, it runs on a thread of its own. Up has to
// succeed before a test counts connections, since later checks build on connected being 1.
struct TransactResult {
    DWORD code = 0xFFFFFFFF;
    std::string reply;
    bool gotReply = false;
    DWORD tookMs = 0;
};

TransactResult DoTransact(RecordingClient& client, const std::string& body, DWORD timeoutMs) {
    // The request is built with id 0 in a string of its own, which Transact gets as writable
    // memory; the service is expected to see another id.
    std::string m = Message(0, 7, body);
    void* reply = nullptr;
    TransactResult r;
    DWORD start = GetTickCount();
    r.code = client.Transact(&m[0], &reply, timeoutMs, FALSE);
    r.tookMs = GetTickCount() - start;
    // The code alone does not tell whether an answer came, since a time-out also returns 0; the
    // pointer does.
    if (reply) {
        r.gotReply = true;
        // The reply's first field gives its size. The bytes are copied out before FreeReply takes
        // the memory back.
        r.reply.assign(static_cast<char*>(reply), pipewire::ReadDword(reply, 0));
        CSinglePipeClientEx::FreeReply(reply);
    }
    return r;
}

struct Rig {
    explicit Rig(const wchar_t* tag) : name(sessiontest::UniquePipeName(tag)), service(name), client(name) {}
    // The service must listen before the client starts, because the first connection is expected
    // to stand when Start returns.
    bool Up() { return service.server.Start() && client.Start() == 0 && client.connected.load() == 1; }
    // Declared first because the service and the client are both built from it.
    std::wstring name;
    ScriptedService service;
    RecordingClient client;
};

TEST(Transact, RepliesInAnyOrderReachTheirOwnRequests) {
    Rig rig(L"order");
    ASSERT_TRUE(rig.Up());
    TransactResult a, b;
    std::thread ta([&] { a = DoTransact(rig.client, "first", 10000); });
    // The second request starts only after the first has arrived, so At(0) is surely "first" and
    // At(1) "second".
    ASSERT_TRUE(rig.service.WaitForRequests(1, 5000));
    std::thread tb([&] { b = DoTransact(rig.client, "second", 10000); });
    ASSERT_TRUE(rig.service.WaitForRequests(2, 5000));
    auto ra = rig.service.At(0), rb = rig.service.At(1);
    EXPECT_NE(RequestIdOf(ra.message), 0u);
    EXPECT_NE(RequestIdOf(ra.message), RequestIdOf(rb.message));
    // Answer the later request first.
    std::string replyB = Message(RequestIdOf(rb.message), 0, "for:" + rb.message.substr(16));
    std::string replyA = Message(RequestIdOf(ra.message), 0, "for:" + ra.message.substr(16));
    rb.client->SendFrame(replyB.data(), static_cast<DWORD>(replyB.size()));
    // Gives the client time to take the later request's reply first; one that paired by order of
    // arrival would hand it to "first".
    Sleep(50);
    ra.client->SendFrame(replyA.data(), static_cast<DWORD>(replyA.size()));
    ta.join();
    tb.join();
    EXPECT_EQ(a.code, 0u);
    EXPECT_EQ(b.code, 0u);
    EXPECT_EQ(a.reply.substr(16), "for:first");
    EXPECT_EQ(b.reply.substr(16), "for:second");
}

TEST(Transact, ConnectionLostDuringTheWaitReturns1460AtOnce) {
    Rig rig(L"lost");
    ASSERT_TRUE(rig.Up());
    TransactResult r;
    std::thread t([&] { r = DoTransact(rig.client, "never answered", 20000); });
    ASSERT_TRUE(rig.service.WaitForRequests(1, 5000));
    // Measured from just before the drop. With a time-out of 20 seconds, an end within 1.5 can
    // only come from the lost connection.
    DWORD start = GetTickCount();
    rig.service.server.DropAll();
    t.join();
    EXPECT_EQ(r.code, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_FALSE(r.gotReply);
    EXPECT_LT(GetTickCount() - start, 1500u);
}

// Without a service a transaction retries its send for its time-out or three
// seconds, whichever is shorter. A watchdog stops the client if the retries
// never run out, so that fault fails here instead of hanging the test.
TEST(Transact, WithoutAServiceGivesUpSendingAfterThreeSecondsOrItsTimeOut) {
    const struct {
        DWORD timeoutMs, atLeastMs, belowMs;
    } cases[] = {{INFINITE, 2700, 6000}, {400, 300, 2500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        RecordingClient client(sessiontest::UniquePipeName(L"nobody"));
        ASSERT_EQ(client.Start(), 0u);
        auto transact = std::async(std::launch::async, [&] { return DoTransact(client, "anyone?", c.timeoutMs); });
        const auto watchdog = std::chrono::milliseconds(c.belowMs + 3000);
        const bool returned = transact.wait_for(watchdog) == std::future_status::ready;
        EXPECT_TRUE(returned) << "still retrying after " << watchdog.count() << " ms";
        if (!returned) client.Stop();
        TransactResult r = transact.get();
        EXPECT_EQ(r.code, static_cast<DWORD>(ERROR_NOT_CONNECTED));
        EXPECT_GE(r.tookMs, c.atLeastMs);
        EXPECT_LT(r.tookMs, c.belowMs);
    }
}

TEST(Transact, TimeOutGivesNoReplyAndTheLateReplyIsDropped) {
    Rig rig(L"late");
    ASSERT_TRUE(rig.Up());
    TransactResult first = DoTransact(rig.client, "slow", 300);
    // A plain time-out returns 0 with no reply, unlike a connection lost during the wait, which
    // returns ERROR_TIMEOUT.
    EXPECT_EQ(first.code, 0u);
    EXPECT_FALSE(first.gotReply);
    ASSERT_TRUE(rig.service.WaitForRequests(1, 1000));
    auto late = rig.service.At(0);
    std::string reply = Message(RequestIdOf(late.message), 0, "too late");
    late.client->SendFrame(reply.data(), static_cast<DWORD>(reply.size()));
    // Turned on only now, as an echo of "slow" would have spoiled the time-out above.
    rig.service.echo = true;
    TransactResult second = DoTransact(rig.client, "next", 5000);
    EXPECT_EQ(second.code, 0u);
    EXPECT_EQ(second.reply.substr(16), "echo:next");
    // The late reply has an id nobody waits for any more, and it must not turn up as a
    // notification either.
    EXPECT_TRUE(rig.client.Notifications().empty());
    EXPECT_EQ(rig.client.connected.load(), 1);
}

TEST(Transact, StoppingTheClientEndsAWaitingTransactionAtOnce) {
    Rig rig(L"stopwait");
    ASSERT_TRUE(rig.Up());
    TransactResult r;
    std::thread t([&] { r = DoTransact(rig.client, "held", 20000); });
    ASSERT_TRUE(rig.service.WaitForRequests(1, 5000));
    DWORD start = GetTickCount();
    rig.client.Stop();
    t.join();
    EXPECT_EQ(r.code, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_LT(GetTickCount() - start, 2000u);
    // A stopped client stays stopped and says so at once.
    std::string m = Message(0, 1);
    EXPECT_EQ(rig.client.SendMessage(m.data(), FALSE), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    EXPECT_EQ(rig.client.Start(), 0u);
    TransactResult after = DoTransact(rig.client, "after", 5000);
    EXPECT_EQ(after.code, static_cast<DWORD>(ERROR_NOT_CONNECTED));
    // Well below the three seconds a client that is merely unconnected keeps trying.
    EXPECT_LT(after.tookMs, 1000u);
}

TEST(Client, ReconnectsWithinAboutASecondAfterTheServiceRestarts) {
    Rig rig(L"restart");
    ASSERT_TRUE(rig.Up());
    rig.service.server.Stop();
    ASSERT_TRUE(rig.service.server.Start());
    DWORD start = GetTickCount();
    // The count includes the first connection, so 2 means one reconnect.
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.client.connected.load() == 2; }, 5000));
    EXPECT_LT(GetTickCount() - start, 2500u);
    std::string m = Message(0, 9, "hello again");
    EXPECT_EQ(rig.client.SendMessage(m.data(), FALSE), 0u);
    ASSERT_TRUE(rig.service.WaitForRequests(1, 5000));
    // SendMessage passes the message on byte for byte, its id of 0 included.
    EXPECT_EQ(rig.service.At(0).message, m);
}

TEST(Client, NotificationsArriveInOrderAndEmptyFramesAreSkipped) {
    Rig rig(L"notify");
    ASSERT_TRUE(rig.Up());
    // The client may count as connected before the server lists it, and SendToAll reaches only
    // listed clients.
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.service.server.ClientCount() == 1; }, 5000));
    // Four zero bytes are a length prefix of 0 with nothing behind it.
    std::string empty(4, '\0');
    rig.service.SendRawToAll(empty);
    for (int i = 0; i < 50; ++i) rig.service.SendToAll(Message(0, 5, "n" + std::to_string(i)));
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.client.Notifications().size() >= 50; }, 5000));
    auto got = rig.client.Notifications();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i].substr(16), "n" + std::to_string(i));
    EXPECT_EQ(rig.client.connected.load(), 1);
}

TEST(Client, MalformedMessagesAbortTheConnectionWhichIsOpenedAgain) {
    struct Case {
        const char* name;
        std::string message;
    };
    std::string shortOne(8, 'x');
    std::string beyondFrame = Message(0, 1, std::string(4, 'y'), 600);  // Length 600 in a 20-byte frame
    std::string belowMinimum = Message(0, 1, "", 4);                     // Length 4 in a 16-byte frame
    const Case cases[] = {{"shorter than 12 bytes", shortOne},
                          {"Length beyond the frame", beyondFrame},
                          {"Length under 12", belowMinimum}};
    Rig rig(L"malformed");
    ASSERT_TRUE(rig.Up());
    int expectConnected = 1;
    for (const Case& c : cases) {
        ASSERT_TRUE(testenv::WaitFor([&] { return rig.service.server.ClientCount() == 1; }, 5000)) << c.name;
        // The bad message, then a good one that must not be delivered from the aborted connection.
        std::string both;
        for (const std::string& m : {c.message, Message(0, 5, "after bad")}) {
            DWORD n = static_cast<DWORD>(m.size());
            // Both frames go out in one write, so the good one is right behind the bad one when
            // the client gives up the connection.
            both.append(reinterpret_cast<const char*>(&n), 4);
            both += m;
        }
        rig.service.SendRawToAll(both);
        // Each bad message costs one connection, so the cases expect 2, 3 and 4.
        ++expectConnected;
        EXPECT_TRUE(testenv::WaitFor([&] { return rig.client.connected.load() == expectConnected; }, 5000)) << c.name;
        EXPECT_TRUE(rig.client.Notifications().empty()) << c.name;
    }
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.service.server.ClientCount() == 1; }, 5000));
    rig.service.SendToAll(Message(0, 5, "fine"));
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.client.Notifications().size() == 1; }, 5000));
    EXPECT_EQ(rig.client.Notifications()[0].substr(16), "fine");
}

TEST(Client, LengthShorterThanTheFrameDeliversLengthBytes) {
    Rig rig(L"trail");
    ASSERT_TRUE(rig.Up());
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.service.server.ClientCount() == 1; }, 5000));
    // 16 header bytes and 684 of body make 700, while Length says 600, so the last 100 bytes must
    // be left out.
    std::string m = Message(0, 5, std::string(684, 'q'), 600);  // 700-byte frame
    rig.service.SendToAll(m);
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.client.Notifications().size() == 1; }, 5000));
    EXPECT_EQ(rig.client.Notifications()[0], m.substr(0, 600));
}

TEST(Client, PipeNamesUpTo255CharactersAreAcceptedLongerOnesRefused) {
    struct Case {
        size_t length;
        bool accepted;
    } cases[] = {{1, true}, {255, true}, {256, false}, {1000, false}};
    for (const Case& c : cases) {
        // Only the constructor is tried here. The client is never started, so the name needs no
        // pipe behind it.
        std::wstring name(c.length, L'n');
        bool accepted = false;
        DWORD code = 0;
        try {
            RecordingClient client(name);
            accepted = true;
            EXPECT_STREQ(client.PipeName(), name.c_str());
        } catch (CValtException* e) {
            code = e->m_code;
            delete e;
        }
        EXPECT_EQ(accepted, c.accepted) << c.length;
        if (!c.accepted) {
            EXPECT_EQ(code, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.length;
        }
    }
}

}  // namespace
