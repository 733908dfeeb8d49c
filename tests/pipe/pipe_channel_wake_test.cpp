// The channel's reader hands messages to a sleeping dispatcher with a wake,
// not by leaving them for the dispatcher's poll, also now that the wake is
// given once the reader's next read is under way.
#include "pipe/Channel.h"

#include "helpers/PipeRawServer.h"
#include "helpers/SessionPipeFixture.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

class NullOwner : public CPipeClient {
public:
    void Close(CConnection*) override {}
};

class CountingChannel : public CChannel {
public:
    explicit CountingChannel(CConnection* c) : CChannel(c) { StartThreads(); }
    ~CountingChannel() override { StopThreads(); }
    void OnData(DWORD) override {
        void* p = nullptr;
        DWORD n = 0;
        if (ReadAlloc(&p, &n)) {
            free(p);
            ++messages;
        }
    }
    std::atomic<int> messages{0};
};

}  // namespace

TEST(ChannelWake, MessagesSpacedSoTheDispatcherSleepsAreWokenForNotFoundOnThePoll) {
    PipeRawServer server(sessiontest::UniquePipeName(L"wake"));
    NullOwner owner;
    CConnection* c = owner.OpenPipe(server.full.substr(9).c_str(), FALSE, nullptr, 0);
    ASSERT_TRUE(server.Accept());
    CountingChannel channel(c);
    // Each message is written once the one before it is delivered: the
    // dispatcher has run dry and sleeps, and the reader has gone back into
    // a read that blocks until the next message.
    const int count = 40;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(server.WriteFrame(std::string(i % 2 ? 40000 : 64, static_cast<char>('a' + i % 26))));
        ASSERT_TRUE(testenv::WaitFor([&] { return channel.messages.load() == i + 1; }, 5000))
            << "message " << i << " was never delivered";
    }
    // A wake lost (or held until the next read completes) leaves every one of
    // them to the poll; a poll that happens to end as a message comes is rare.
    EXPECT_LT(channel.PollFinds(), count / 2) << channel.PollFinds() << " of " << count << " messages waited for the poll";
}
