// Notifications from the pipe to OnNotification: whole, in order and all of
// them, whatever their size (the notification queue's ring, its record list,
// a receive buffer that has to grow), however they are spaced (both threads
// on the way fall asleep and must be woken), and up to a break of the pipe.
#include "PipeClientRig.h"

#include "helpers/PipeRawServer.h"
#include "helpers/SessionPipeFixture.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

// Message i of a run: its number in the body's first bytes, then a pattern.
std::string Numbered(unsigned i, DWORD size) {
    std::string body(size - 16, '\0');
    for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>((k * 131 + i * 7) & 0xFF);
    memcpy(&body[0], &i, std::min<size_t>(4, body.size()));
    return Message(0, 5, body);
}

// Below the ring's limit, just under and over 64 KiB (the ring's largest
// record and the first receive buffer), and far beyond both.
const DWORD kSizes[] = {16, 600, 32768, 65532, 65540, 70000, 300000, 20};

// Names the first message that differs, so a failure says where order broke.
void ExpectRun(const std::vector<std::string>& got, const std::vector<std::string>& sent) {
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(got[i].size(), sent[i].size()) << "message " << i;
        ASSERT_TRUE(got[i] == sent[i]) << "message " << i << " has other bytes (out of order or torn)";
    }
}

struct Rig {
    explicit Rig(const wchar_t* tag) : name(sessiontest::UniquePipeName(tag)), service(name), client(name) {}
    bool Up() {
        return service.server.Start() && client.Start() == 0 && client.connected.load() == 1 &&
               testenv::WaitFor([&] { return service.server.ClientCount() == 1; }, 5000);
    }
    std::wstring name;
    ScriptedService service;
    RecordingClient client;
};

}  // namespace

TEST(NotificationPath, EverySizeArrivesWholeAndInOrder) {
    Rig rig(L"sizes");
    ASSERT_TRUE(rig.Up());
    std::vector<std::string> sent;
    // Three rounds back to back: large ones overtake no small ones queued before them.
    for (unsigned round = 0; round < 3; ++round)
        for (DWORD size : kSizes) sent.push_back(Numbered(static_cast<unsigned>(sent.size()), size));
    for (const std::string& m : sent) rig.service.SendToAll(m);
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.client.Notifications().size() >= sent.size(); }, 20000))
        << rig.client.Notifications().size() << " of " << sent.size() << " arrived";
    ExpectRun(rig.client.Notifications(), sent);
    EXPECT_EQ(rig.client.connected.load(), 1);
}

TEST(NotificationPath, MessagesSpacedSoEveryThreadSleepsAllArrive) {
    Rig rig(L"spaced");
    ASSERT_TRUE(rig.Up());
    auto connection = rig.service.server.Clients().at(0);
    std::vector<std::string> sent;
    // One at a time, each waited for: the dispatcher and the notification
    // worker run dry and go to sleep before every message, so each message
    // needs a wake-up that must not be lost.
    for (unsigned i = 0; i < 300; ++i) {
        sent.push_back(Numbered(i, i % 3 == 0 ? 40000 : 64));
        ASSERT_TRUE(connection->SendFrame(sent.back().data(), static_cast<DWORD>(sent.back().size())));
        ASSERT_TRUE(testenv::WaitFor([&] { return rig.client.Notifications().size() == sent.size(); }, 5000))
            << "message " << i << " was never delivered";
    }
    ExpectRun(rig.client.Notifications(), sent);
}

TEST(NotificationPath, EverythingReceivedBeforeTheBreakIsDelivered) {
    const std::wstring name = sessiontest::UniquePipeName(L"break");
    PipeRawServer server(name);
    RecordingClient client(name);
    std::thread accept([&] { server.Accept(); });
    ASSERT_EQ(client.Start(), 0u);
    accept.join();
    ASSERT_EQ(client.connected.load(), 1);
    std::vector<std::string> sent;
    for (DWORD size : kSizes) sent.push_back(Numbered(static_cast<unsigned>(sent.size()), size));
    std::thread writer([&] {
        for (const std::string& m : sent) server.WriteFrame(m);
        // Returns once the client has read everything; then the pipe breaks.
        FlushFileBuffers(server.pipe);
        server.Close();
    });
    writer.join();
    ASSERT_TRUE(testenv::WaitFor([&] { return client.Notifications().size() >= sent.size(); }, 10000))
        << client.Notifications().size() << " of " << sent.size() << " delivered after the break";
    ExpectRun(client.Notifications(), sent);
}

namespace {

// Records, in the order they happen, each reply as its observer sees it and
// each notification as it is handed on: "R" and the request id, "N" and the
// message's number.
class SequenceClient : public RecordingClient, public IReplyObserver {
public:
    SequenceClient(const std::wstring& name, bool onDispatcher) : RecordingClient(name) {
        if (onDispatcher) DeliverNotificationsOnDispatcher();
    }
    void OnReply(const void* reply) override { Record("R" + std::to_string(pipewire::ReadDword(reply, 4))); }
    void OnNotification(const void* msg) override {
        RecordingClient::OnNotification(msg);
        Record("N" + std::to_string(pipewire::ReadDword(msg, 16)));
    }
    std::vector<std::string> Sequence() {
        std::lock_guard<std::mutex> guard(sequenceLock);
        return sequence;
    }

private:
    void Record(const std::string& event) {
        std::lock_guard<std::mutex> guard(sequenceLock);
        sequence.push_back(event);
    }
    std::mutex sequenceLock;
    std::vector<std::string> sequence;
};

std::string Framed(const std::string& message) {
    std::string frame(4, '\0');
    const DWORD n = static_cast<DWORD>(message.size());
    memcpy(&frame[0], &n, 4);
    return frame + message;
}

}  // namespace

// Replies and notifications interleaved in one burst, longer than a batch of
// the dispatcher in count and in bytes: every one arrives once, each kind in
// its order, and no notification is handed on before a reply that came
// ahead of it has been seen. On the dispatcher the sequence is the burst's.
TEST(NotificationPath, ABurstOfRepliesAndNotificationsKeepsItsOrder) {
    for (bool onDispatcher : {false, true}) {
        SCOPED_TRACE(onDispatcher ? "notifications on the dispatcher" : "notifications on their worker");
        const std::wstring name = sessiontest::UniquePipeName(onDispatcher ? L"burstd" : L"burstw");
        ScriptedService service(name);
        ASSERT_TRUE(service.server.Start());
        SequenceClient client(name, onDispatcher);
        ASSERT_EQ(client.Start(), 0u);
        ASSERT_TRUE(testenv::WaitFor([&] { return service.server.ClientCount() == 1; }, 5000));

        const unsigned kRequests = 12;
        std::vector<HANDLE> events(kRequests);
        std::vector<DWORD> ids(kRequests);
        for (unsigned r = 0; r < kRequests; ++r) {
            std::string request = Message(0, 7, "request " + std::to_string(r));
            ASSERT_EQ(client.SendRequest(&request[0], &events[r], FALSE, &client), 0u);
            ids[r] = RequestIdOf(request);
        }
        ASSERT_TRUE(service.WaitForRequests(kRequests, 5000));

        // The burst: 700 notifications, mostly 64 bytes, a few of 40000;
        // a reply after every 60 of them, two of them back to back.
        std::vector<std::string> stream;
        std::string burst;
        unsigned reply = 0;
        for (unsigned i = 0; i < 700; ++i) {
            stream.push_back("N" + std::to_string(i));
            burst += Framed(Numbered(i, i % 97 == 5 ? 40000 : 64));
            const unsigned replies = (i % 60 == 59) ? (reply == 4 ? 2 : 1) : 0;
            for (unsigned k = 0; k < replies && reply < kRequests; ++k, ++reply) {
                stream.push_back("R" + std::to_string(ids[reply]));
                burst += Framed(Message(ids[reply], 0, "reply " + std::to_string(reply)));
            }
        }
        ASSERT_EQ(reply, kRequests);
        service.SendRawToAll(burst);

        ASSERT_TRUE(testenv::WaitFor([&] { return client.Sequence().size() >= stream.size(); }, 20000))
            << client.Sequence().size() << " of " << stream.size() << " events";
        const std::vector<std::string> seen = client.Sequence();
        ASSERT_EQ(seen.size(), stream.size());
        if (onDispatcher) {
            for (size_t k = 0; k < stream.size(); ++k) ASSERT_EQ(seen[k], stream[k]) << "event " << k;
        }
        // Where each event stands in the burst.
        std::map<std::string, size_t> at;
        for (size_t k = 0; k < stream.size(); ++k) at[stream[k]] = k;
        size_t lastNotification = 0, lastReply = 0, repliesSeen = 0;
        bool anyNotification = false, anyReply = false;
        for (const std::string& event : seen) {
            ASSERT_EQ(at.count(event), 1u) << event << " was never sent";
            const size_t k = at[event];
            if (event[0] == 'N') {
                ASSERT_TRUE(!anyNotification || k > lastNotification) << event << " out of order";
                anyNotification = true;
                lastNotification = k;
                // Every reply ahead of it in the burst has been seen already.
                size_t repliesAhead = 0;
                for (size_t j = 0; j < k; ++j) repliesAhead += stream[j][0] == 'R' ? 1 : 0;
                ASSERT_LE(repliesAhead, repliesSeen) << event << " handed on before a reply that came ahead of it";
            } else {
                ASSERT_TRUE(!anyReply || k > lastReply) << event << " out of order";
                anyReply = true;
                lastReply = k;
                ++repliesSeen;
            }
        }
        for (unsigned r = 0; r < kRequests; ++r) {
            void* got = nullptr;
            ASSERT_EQ(WaitForSingleObject(events[r], 5000), WAIT_OBJECT_0) << "request " << r;
            ASSERT_EQ(client.TakeReply(events[r], &got), 0u);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(static_cast<const char*>(got) + 16, pipewire::ReadDword(got, 0) - 16),
                      "reply " + std::to_string(r));
            CSinglePipeClientEx::FreeReply(got);
        }
        ExpectRun(client.Notifications(), [&] {
            std::vector<std::string> sent;
            for (unsigned i = 0; i < 700; ++i) sent.push_back(Numbered(i, i % 97 == 5 ? 40000 : 64));
            return sent;
        }());
        EXPECT_EQ(client.connected.load(), 1);
    }
}

namespace {

// Its reply observer holds the dispatcher until the notification before the
// reply has been handed on: the worker then runs dry and sleeps in the
// middle of the dispatcher's batch.
class HoldingClient : public RecordingClient, public IReplyObserver {
public:
    explicit HoldingClient(const std::wstring& name) : RecordingClient(name) {
        handedOn = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~HoldingClient() override {
        Stop();
        CloseHandle(handedOn);
    }
    void OnReply(const void*) override { held = WaitForSingleObject(handedOn, 5000) == WAIT_OBJECT_0; }
    void OnNotification(const void* msg) override {
        RecordingClient::OnNotification(msg);
        SetEvent(handedOn);
    }
    HANDLE handedOn;
    std::atomic<bool> held{false};
};

}  // namespace

TEST(NotificationPath, ANotificationQueuedWhileTheWorkerSleepsInABatchIsHandedOn) {
    const std::wstring name = sessiontest::UniquePipeName(L"midbatch");
    ScriptedService service(name);
    ASSERT_TRUE(service.server.Start());
    HoldingClient client(name);
    ASSERT_EQ(client.Start(), 0u);
    ASSERT_TRUE(testenv::WaitFor([&] { return service.server.ClientCount() == 1; }, 5000));
    std::vector<std::string> sent;
    // Each round one burst: a notification, a reply the observer holds on
    // to, a notification queued once the worker has gone to sleep.
    for (unsigned round = 0; round < 20; ++round) {
        std::string request = Message(0, 7, "hold");
        HANDLE event = nullptr;
        ASSERT_EQ(client.SendRequest(&request[0], &event, FALSE, &client), 0u);
        ASSERT_TRUE(service.WaitForRequests(round + 1, 5000));
        sent.push_back(Numbered(2 * round, 64));
        sent.push_back(Numbered(2 * round + 1, 64));
        // Every notification so far has been handed on: the event now
        // stands for this burst's first.
        ResetEvent(client.handedOn);
        service.SendRawToAll(Framed(sent[2 * round]) + Framed(Message(RequestIdOf(request), 0, "held")) +
                             Framed(sent[2 * round + 1]));
        ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0) << "round " << round;
        EXPECT_TRUE(client.held.load()) << "round " << round << ": the notification before the reply never came";
        void* reply = nullptr;
        ASSERT_EQ(client.TakeReply(event, &reply), 0u);
        CSinglePipeClientEx::FreeReply(reply);
        ASSERT_TRUE(testenv::WaitFor([&] { return client.Notifications().size() == sent.size(); }, 5000))
            << "round " << round << ": " << client.Notifications().size() << " of " << sent.size()
            << " handed on; the one queued while the worker slept was left there";
    }
    ExpectRun(client.Notifications(), sent);
}
