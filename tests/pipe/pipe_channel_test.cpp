// Framed channels over a real pipe: the server end is written and read by
// the test byte by byte.
#include "pipe/Channel.h"

#include "helpers/PipeRawServer.h"
#include "helpers/SessionPipeFixture.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

using valtlib::CValtException;

namespace {

// These tests run a channel against a pipe whose other end they write and read themselves. Rig
// opens the pipe through RecordingOwner and gives the connection to TestChannel, whose OnData and
// OnBroken record what arrives under a lock, while the owner counts closed connections. Tests wait
// on those counts and then take the lock to look at the records. Frame and Pattern make the bytes
// to send, repeatable from a size and a seed.
class RecordingOwner : public CPipeClient {
public:
    void Close(CConnection*) override { ++closes; }
    std::atomic<int> closes{0};
};

// Takes each message whole (or in pieces of partSize, or one such piece and
// then the rest with ReadTo) and records it.
class TestChannel : public CChannel {
public:
    TestChannel(CConnection* c, DWORD partSize = 0, bool restWithReadTo = false)
        : CChannel(c), m_partSize(partSize), m_restWithReadTo(restWithReadTo) {
        // The threads start last, since OnData may run as soon as they do and uses the members set
        // above.
        StartThreads();
    }
    // The threads must end here and not in the base destructor: by then the vectors and the lock
    // that OnData uses would be gone.
    ~TestChannel() override { StopThreads(); }

    void OnData(DWORD size) override {
        // A test holds the dispatcher here to let messages pile up.
        if (gate) WaitForSingleObject(gate, INFINITE);
        // Taken only after the gate, so a test can still look at the records while the dispatcher
        // is held.
        std::lock_guard<std::mutex> guard(lock);
        ++dataCalls;
        if (m_partSize == 0) {
            void* p = nullptr;
            DWORD n = 0;
            if (ReadAlloc(&p, &n)) {
                messages.emplace_back(static_cast<char*>(p), n);
                // ReadAlloc hands over a buffer that the receiver frees.
                free(p);
            }
            return;
        }
        std::string whole;
        std::vector<DWORD> sizes;
        if (m_restWithReadTo) {
            whole.resize(m_partSize);
            DWORD n = m_partSize;
            if (!Read(&whole[0], &n)) return;
            whole.resize(n);
            sizes.push_back(n);
            // Room for exactly what is left, then guard bytes that must stay as they are.
            const DWORD rest = size - n;
            // With a 25-byte message and a first piece of 10, rest is 15 and the buffer 31 bytes
            // long; the last 16 must still be 0xCD afterwards.
            std::string buffer(rest + 16, '\xCD');
            void* at = &buffer[0];
            DWORD got = rest;
            if (ReadTo(&at, &got)) {
                sizes.push_back(got);
                // Should got come back larger than the room, the guard bytes are still kept out of
                // the recorded message.
                whole.append(buffer.data(), std::min<DWORD>(got, rest));
            }
            guardsIntact.push_back(buffer.substr(rest) == std::string(16, '\xCD'));
            pieceSizes.push_back(sizes);
            messages.push_back(whole);
            return;
        }
        // A message of 25 read in pieces of 10 goes round three times, for 10, 10 and 5 bytes. A
        // failed Read ends the loop, and the short message is recorded as it is.
        while (whole.size() < size) {
            std::string piece(m_partSize, '\0');
            DWORD n = m_partSize;
            if (!Read(&piece[0], &n)) break;
            sizes.push_back(n);
            whole.append(piece.data(), n);
        }
        pieceSizes.push_back(sizes);
        messages.push_back(whole);
    }
    BOOL OnBroken() override {
        std::lock_guard<std::mutex> guard(lock);
        ++broken;
        // Keeps how many messages came before the break, so a test can tell if one followed it.
        messagesAtBreak = messages.size();
        return TRUE;
    }
    size_t MessageCount() {
        std::lock_guard<std::mutex> guard(lock);
        return messages.size();
    }

    std::mutex lock;
    std::vector<std::string> messages;
    std::vector<std::vector<DWORD>> pieceSizes;
    std::vector<bool> guardsIntact;
    HANDLE gate = nullptr;
    int dataCalls = 0;
    int broken = 0;
    size_t messagesAtBreak = 0;

private:
    DWORD m_partSize;
    bool m_restWithReadTo;
};

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The bytes repeat only after 256 positions, because 131 is odd, so shifted or lost bytes show
    // up in a comparison. With seed 3 the string starts 21, 152.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return s;
}

std::string Frame(const std::string& message) {
    // The prefix counts the message without its own four bytes: "abc" becomes 7 bytes with prefix
    // 3, and an empty message just four zero bytes.
    std::string f(4, '\0');
    DWORD n = static_cast<DWORD>(message.size());
    memcpy(&f[0], &n, 4);
    return f + message;
}

struct Rig {
    explicit Rig(const wchar_t* tag, DWORD partSize = 0, bool restWithReadTo = false)
        : server(sessiontest::UniquePipeName(tag)) {
        std::wstring name = server.full.substr(9);
        CConnection* c = owner.OpenPipe(name.c_str(), FALSE, nullptr, 0);
        server.Accept();
        channel.reset(new TestChannel(c, partSize, restWithReadTo));
    }
    // Members are destroyed in reverse, so the channel goes first, while the owner it reports its
    // close to and the server end still exist.
    PipeRawServer server;
    RecordingOwner owner;
    std::unique_ptr<TestChannel> channel;
};

TEST(Channel, ReassemblesFramesHoweverTheyArriveAndSkipsEmptyOnes) {
    Rig rig(L"frames");
    const std::string big = Pattern(100000, 3);
    // An empty frame, two small ones and a large one in a single write...
    std::string burst = Frame("") + Frame("abc") + Frame(big) + Frame("z");
    ASSERT_TRUE(rig.server.Write(burst.data(), static_cast<DWORD>(burst.size())));
    // ...then a frame dribbled a byte at a time.
    std::string slow = Frame("dribbled");
    for (char c : slow) {
        // The pause makes it likely that the length prefix, too, reaches the reader in parts.
        rig.server.Write(&c, 1);
        Sleep(2);
    }
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.channel->MessageCount() >= 4; }, 5000));
    // Gives a message too many the time to show up before the exact count is checked.
    Sleep(100);
    std::lock_guard<std::mutex> guard(rig.channel->lock);
    ASSERT_EQ(rig.channel->messages.size(), 4u);
    EXPECT_EQ(rig.channel->messages[0], "abc");
    EXPECT_TRUE(rig.channel->messages[1] == big) << "size " << rig.channel->messages[1].size();
    EXPECT_EQ(rig.channel->messages[2], "z");
    EXPECT_EQ(rig.channel->messages[3], "dribbled");
    EXPECT_EQ(rig.channel->dataCalls, 4) << "the empty frame woke the owner";
    EXPECT_GE(rig.channel->ReadBufferSize(), 1024u);
}

TEST(Channel, PartialReadsContinueWhereTheyStopped) {
    Rig rig(L"parts", 10);
    const std::string message = Pattern(25, 1);
    rig.server.WriteFrame(message);
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.channel->MessageCount() >= 1; }, 5000));
    std::lock_guard<std::mutex> guard(rig.channel->lock);
    EXPECT_EQ(rig.channel->messages[0], message);
    EXPECT_EQ(rig.channel->pieceSizes[0], (std::vector<DWORD>{10, 10, 5}));
}

TEST(Channel, ReadToAfterAPartialReadTakesOnlyTheRest) {
    // One that fits a queue block and one that spans blocks.
    Rig rig(L"readto", 10, true);
    const std::string small = Pattern(25, 2), large = Pattern(70000, 4);
    rig.server.WriteFrame(small);
    rig.server.WriteFrame(large);
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.channel->MessageCount() >= 2; }, 5000));
    std::lock_guard<std::mutex> guard(rig.channel->lock);
    EXPECT_TRUE(rig.channel->messages[0] == small);
    EXPECT_TRUE(rig.channel->messages[1] == large);
    EXPECT_EQ(rig.channel->pieceSizes[0], (std::vector<DWORD>{10, 15}));
    // The second message leaves 70000 - 10 = 69990 bytes for ReadTo.
    EXPECT_EQ(rig.channel->pieceSizes[1], (std::vector<DWORD>{10, 69990}));
    EXPECT_EQ(rig.channel->guardsIntact, (std::vector<bool>{true, true})) << "ReadTo wrote past the room it was given";
}

TEST(Channel, FramesFromTwoSendingThreadsStayWhole) {
    Rig rig(L"senders");
    const int perThread = 300;
    auto sender = [&](unsigned id) {
        for (int i = 0; i < perThread; ++i) {
            // Sizes run from 8 to 5007, so there is always room for the sender's id and the
            // counter in the first 8 bytes. Sender 1 starts with 8 + 13 = 21 bytes.
            size_t size = 8 + (i * 97 + id * 13) % 5000;
            std::string m = Pattern(size, id * 1000 + i);
            memcpy(&m[0], &id, 4);
            memcpy(&m[4], &i, 4);
            rig.channel->Send(m.data(), static_cast<DWORD>(m.size()));
        }
    };
    std::thread a(sender, 1u), b(sender, 2u);
    std::map<unsigned, int> next;
    int bad = 0;
    for (int k = 0; k < 2 * perThread; ++k) {
        std::string m;
        ASSERT_TRUE(rig.server.ReadFrame(&m)) << "after " << k << " frames";
        unsigned id;
        int i;
        memcpy(&id, m.data(), 4);
        memcpy(&i, m.data() + 4, 4);
        // The id and counter read from the frame are enough to build the whole message again, so
        // bytes mixed in from the other sender make the comparison fail.
        std::string expect = Pattern(8 + (i * 97 + id * 13) % 5000, id * 1000 + i);
        memcpy(&expect[0], &id, 4);
        memcpy(&expect[4], &i, 4);
        // Order is checked for each sender by itself; how the two interleave is left open.
        if (m != expect || next[id] != i) ++bad;
        next[id] = i + 1;
    }
    a.join();
    b.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(next[1], perThread);
    EXPECT_EQ(next[2], perThread);
}

TEST(Channel, BreakComesAfterTheLastMessageAndSendThenFails) {
    Rig rig(L"break");
    rig.server.WriteFrame("one");
    rig.server.WriteFrame("two");
    rig.server.WriteFrame("three");
    // Returns once the client end has read everything, so closing the server end cannot throw away
    // a frame.
    FlushFileBuffers(rig.server.pipe);
    rig.server.Close();
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.owner.closes.load() == 1; }, 5000));
    {
        std::lock_guard<std::mutex> guard(rig.channel->lock);
        EXPECT_EQ(rig.channel->messages, (std::vector<std::string>{"one", "two", "three"}));
        EXPECT_EQ(rig.channel->broken, 1);
        EXPECT_EQ(rig.channel->messagesAtBreak, 3u);
    }
    EXPECT_TRUE(rig.channel->IsBroken());
    try {
        rig.channel->Send("x", 1);
        ADD_FAILURE() << "Send on a broken channel succeeded";
    } catch (CValtException* e) {
        EXPECT_EQ(e->m_code, static_cast<DWORD>(ERROR_CONNECTION_ABORTED));
        // The library throws a pointer, so whoever catches it deletes it.
        delete e;
    }
}

TEST(Channel, MessagesStillQueuedWhenThePipeBreaksAreDeliveredBeforeTheBreak) {
    Rig rig(L"breakqueued");
    // A manual-reset event stays set, so one SetEvent lets all four OnData calls through.
    OwnedHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Set before the first frame is written, so the first OnData already finds it.
    rig.channel->gate = gate.get();
    const std::vector<std::string> sent = {"one", Pattern(40000, 5), Pattern(100000, 6), "four"};
    for (const std::string& m : sent) rig.server.WriteFrame(m);
    FlushFileBuffers(rig.server.pipe);
    rig.server.Close();
    // The reader has seen the break while the dispatcher still holds the
    // first message (the gate opens either way: the channel must be able to end).
    EXPECT_TRUE(testenv::WaitFor([&] { return rig.channel->IsBroken(); }, 5000));
    SetEvent(gate.get());
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.owner.closes.load() == 1; }, 5000));
    std::lock_guard<std::mutex> guard(rig.channel->lock);
    EXPECT_TRUE(rig.channel->messages == sent) << rig.channel->messages.size() << " of 4 delivered";
    EXPECT_EQ(rig.channel->broken, 1);
    EXPECT_EQ(rig.channel->messagesAtBreak, sent.size());
}

TEST(Channel, AbortClosesTheConnectionWithoutReportingABreak) {
    Rig rig(L"abort");
    rig.server.WriteFrame("before");
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.channel->MessageCount() == 1; }, 5000));
    rig.channel->Abort();
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.owner.closes.load() == 1; }, 5000));
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.channel->ShutdownDone() != FALSE; }, 5000));
    std::lock_guard<std::mutex> guard(rig.channel->lock);
    // Looked at only after both waits, so that a late OnBroken would have been counted.
    EXPECT_EQ(rig.channel->broken, 0);
}

TEST(Channel, DestroyingARunningChannelClosesItsConnectionOnce) {
    Rig rig(L"destroy");
    rig.channel->Send("queued", 6);
    std::string m;
    // Reading the frame first makes sure the message has left the channel before it is destroyed.
    ASSERT_TRUE(rig.server.ReadFrame(&m));
    EXPECT_EQ(m, "queued");
    DWORD start = GetTickCount();
    rig.channel.reset();
    EXPECT_LT(GetTickCount() - start, 2000u);
    // The owner belongs to the rig and outlives the channel, so its count can still be read.
    EXPECT_EQ(rig.owner.closes.load(), 1);
}

TEST(Channel, RefusesANullConnection) {
    try {
        // The exception leaves the constructor, so there is no object and ~TestChannel does not
        // run.
        TestChannel c(nullptr);
        ADD_FAILURE() << "constructed";
    } catch (CValtException* e) {
        EXPECT_EQ(e->m_code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(e->m_module, L"Channel");
        delete e;
    }
}

}  // namespace
