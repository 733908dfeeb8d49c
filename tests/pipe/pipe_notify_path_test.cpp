// Notifications from the pipe to OnNotification: whole, in order and all of
// them, whatever their size (the notification queue's ring, its record list,
// a receive buffer that has to grow), however they are spaced (both threads
// on the way fall asleep and must be woken), and up to a break of the pipe.
#include "PipeClientRig.h"

#include "helpers/PipeRawServer.h"
#include "helpers/SessionPipeFixture.h"

#include <gtest/gtest.h>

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
