// CReceiveQueue: frames cut out of reads however the reads fall, queued
// where they were read, never written over while queued, and segments
// reused rather than leaked. Small segments make every edge come often.
#include "pipe/ReceiveQueue.h"

#include "pipe/DeliveryBatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

const DWORD kSegment = 4096;
const DWORD kMinRoom = 1024;
const DWORD kLargestShared = kSegment - 4;

// Message i of a run: its bytes depend on i, so a message written over by a
// later read shows.
std::string Numbered(size_t i, size_t size) {
    std::string m(size, '\0');
    for (size_t k = 0; k < size; ++k) m[k] = static_cast<char>((k * 131 + i * 29 + 7) & 0xFF);
    return m;
}

std::string Frame(const std::string& message) {
    std::string f(4, '\0');
    const DWORD n = static_cast<DWORD>(message.size());
    memcpy(&f[0], &n, 4);
    return f + message;
}

std::string TakeFront(CReceiveQueue& q) {
    DWORD length = 0, taken = 0;
    const BYTE* front = q.Front(&length, &taken);
    if (front == nullptr) return std::string();
    std::string m(reinterpret_cast<const char*>(front) + taken, length - taken);
    q.PopFront();
    return m;
}

std::string TakeFront(CDeliveryBatch& batch) {
    if (batch.IsEmpty()) batch.Refill();
    DWORD length = 0, taken = 0;
    const BYTE* front = batch.Front(&length, &taken);
    if (front == nullptr) return std::string();
    std::string m(reinterpret_cast<const char*>(front) + taken, length - taken);
    batch.PopFront();
    return m;
}

// One take through a delivery batch: answers the message taken.
using BatchTake = std::function<std::string(CDeliveryBatch&)>;

// Plays the channel's reader over stream in reads of at most chunk bytes;
// after each queued message the consumer takes all but the newest lag.
// Answers every message in the order it was taken. inRuns: as the channel
// does, the frames of a read are queued together, and taken through a
// delivery batch (by batchTake, if given).
std::vector<std::string> ReadThrough(CReceiveQueue& q, const std::string& stream, DWORD chunk, size_t lag,
                                     bool inRuns = false, const BatchTake& batchTake = nullptr) {
    std::vector<std::string> taken;
    size_t pos = 0;
    size_t queued = 0;
    CDeliveryBatch batch(q);
    std::vector<CReceiveQueue::Frame> run;
    auto take = [&] {
        if (!run.empty()) q.Push(run.data(), run.size());
        run.clear();
        while (queued > lag) {
            if (!inRuns)
                taken.push_back(TakeFront(q));
            else
                taken.push_back(batchTake ? batchTake(batch) : TakeFront(batch));
            --queued;
        }
    };
    for (;;) {
        CReceiveQueue::Frame f = q.Next();
        if (f.step == CReceiveQueue::kNeedBytes) {
            take();
            if (pos == stream.size()) break;
            DWORD room = 0;
            BYTE* space = q.Space(&room);
            EXPECT_NE(space, nullptr);
            if (space == nullptr) break;
            const DWORD n = static_cast<DWORD>(std::min<size_t>({room, chunk, stream.size() - pos}));
            memcpy(space, stream.data() + pos, n);
            pos += n;
            q.Commit(n);
            continue;
        }
        if (f.step == CReceiveQueue::kOversize) {
            take();
            DWORD have = 0;
            BYTE* into = q.TakeOversize(&have);
            EXPECT_NE(into, nullptr);
            if (into == nullptr) break;
            const DWORD rest = f.length - have;
            memcpy(into + have, stream.data() + pos, rest);
            pos += rest;
            q.Push(q.OversizeFrame());
            q.DropOversize();
        } else if (f.length == 0) {
            continue;
        } else if (inRuns) {
            run.push_back(f);
            ++queued;
            continue;
        } else {
            q.Push(f);
        }
        ++queued;
        take();
    }
    lag = 0;
    take();
    return taken;
}

// One read brings two frames; both are queued. Answers where the read went.
BYTE* QueueTwo(CReceiveQueue& q, const std::string& a, const std::string& b) {
    DWORD room = 0;
    BYTE* space = q.Space(&room);
    const std::string burst = Frame(a) + Frame(b);
    if (space == nullptr || room < burst.size()) return nullptr;
    memcpy(space, burst.data(), burst.size());
    q.Commit(static_cast<DWORD>(burst.size()));
    for (int i = 0; i < 2; ++i) {
        CReceiveQueue::Frame f = q.Next();
        EXPECT_EQ(f.step, CReceiveQueue::kFrame);
        q.Push(f);
    }
    return space;
}

// Sizes around every edge: empty, tiny, the largest frame a segment holds,
// one past it, several segments.
const size_t kSizes[] = {0, 1, 5, 100, 1000, 3000, kLargestShared, kLargestShared + 1, 10000, 2, 4000};

void Build(size_t rounds, std::string* stream, std::vector<std::string>* messages) {
    for (size_t r = 0; r < rounds; ++r) {
        for (size_t size : kSizes) {
            std::string m = Numbered(messages->size(), size);
            *stream += Frame(m);
            if (size) messages->push_back(m);
        }
    }
}

void ExpectSame(const std::vector<std::string>& got, const std::vector<std::string>& sent) {
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(got[i].size(), sent[i].size()) << "message " << i;
        ASSERT_TRUE(got[i] == sent[i]) << "message " << i << " has other bytes";
    }
}

}  // namespace

TEST(ReceiveQueue, FramesComeOutWholeAndInOrderHoweverTheReadsCutThem) {
    std::string stream;
    std::vector<std::string> sent;
    Build(3, &stream, &sent);
    struct Case {
        DWORD chunk;
        size_t lag;
    } cases[] = {{1, 0}, {3, 0}, {4, 1}, {7, 2}, {1000, 0}, {1025, 5}, {kSegment, 0}, {100000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("reads of " + std::to_string(c.chunk) + ", " + std::to_string(c.lag) + " messages held");
        CReceiveQueue q(kSegment, kMinRoom);
        ExpectSame(ReadThrough(q, stream, c.chunk, c.lag), sent);
        SCOPED_TRACE("queued in runs, taken in batches");
        CReceiveQueue runs(kSegment, kMinRoom);
        ExpectSame(ReadThrough(runs, stream, c.chunk, c.lag, true), sent);
    }
}

TEST(ReceiveQueue, QueuedMessagesKeepTheirBytesWhileTheReaderReadsOn) {
    // Nothing is taken until the whole stream is in: every segment move
    // and every restart of a segment happens with messages queued in it.
    std::string stream;
    std::vector<std::string> sent;
    Build(4, &stream, &sent);
    for (DWORD chunk : {5u, 700u, 100000u}) {
        SCOPED_TRACE("reads of " + std::to_string(chunk));
        CReceiveQueue q(kSegment, kMinRoom);
        ExpectSame(ReadThrough(q, stream, chunk, static_cast<size_t>(-1)), sent);
    }
}

TEST(ReceiveQueue, AMessageIsQueuedWhereItWasReadAndATakenSegmentIsReadAgainFromItsStart) {
    CReceiveQueue q(kSegment, kMinRoom);
    BYTE* first = QueueTwo(q, "abc", "defg");
    ASSERT_NE(first, nullptr);
    const size_t burst = 4 + 3 + 4 + 4;
    DWORD room = 0, length = 0, taken = 0;
    EXPECT_EQ(q.Front(&length, &taken), first + 4) << "the message was copied on its way into the queue";
    EXPECT_EQ(length, 3u);

    // With a message still queued the next read goes after it...
    BYTE* next = q.Space(&room);
    EXPECT_EQ(next, first + burst);
    EXPECT_EQ(TakeFront(q), "abc");
    EXPECT_EQ(TakeFront(q), "defg");
    // ...and once all are taken it starts at the beginning again.
    EXPECT_EQ(q.Space(&room), first);
    EXPECT_EQ(room, kSegment);

    // With messages queued, a read that leaves exactly the least room worth
    // reading into goes on after them in the same segment.
    const std::string rest(kSegment - kMinRoom - (4 + 3) - 4, 'r');
    ASSERT_EQ(QueueTwo(q, "abc", rest), first);
    EXPECT_EQ(q.Space(&room), first + (kSegment - kMinRoom));
    EXPECT_EQ(room, kMinRoom);
    EXPECT_EQ(TakeFront(q), "abc");
    EXPECT_EQ(TakeFront(q), rest);
}

TEST(ReceiveQueue, PartialTakesContinueWhereTheyStopped) {
    CReceiveQueue q(kSegment, kMinRoom);
    ASSERT_NE(QueueTwo(q, "0123456789abcdefghijklmno", "next"), nullptr);
    q.Consume(10);
    EXPECT_EQ(q.FrontSize(), 15u);
    DWORD length = 0, taken = 0;
    const BYTE* front = q.Front(&length, &taken);
    EXPECT_EQ(length, 25u);
    EXPECT_EQ(taken, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(front) + taken, 5), "abcde");
    q.Consume(15);
    EXPECT_EQ(TakeFront(q), "next");
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.FrontSize(), 0u);
}

TEST(ReceiveQueue, SegmentsComeBackWhenTheirMessagesAreTakenAndNoneLeak) {
    std::string stream;
    std::vector<std::string> sent;
    Build(1, &stream, &sent);
    CReceiveQueue q(kSegment, kMinRoom);
    // Many passes with messages held across segment moves and oversize
    // frames: what is alive stays what is in use plus the spares.
    for (int pass = 0; pass < 50; ++pass) {
        ExpectSame(ReadThrough(q, stream, pass % 2 ? 333 : 5000, 3, pass % 4 >= 2), sent);
        // The reader's segment, the standard spares and the one oversize spare.
        ASSERT_LE(q.LiveSegments(), static_cast<LONG>(1 + CReceiveQueue::kMaxSpareSegments + 1)) << "pass " << pass;
    }
    q.Clear();
    EXPECT_LE(q.LiveSegments(), static_cast<LONG>(1 + CReceiveQueue::kMaxSpareSegments + 1));
}

TEST(ReceiveQueue, ClearDropsWhatIsQueuedAndTheReaderGoesOn) {
    CReceiveQueue q(kSegment, kMinRoom);
    std::string stream;
    std::vector<std::string> sent;
    Build(1, &stream, &sent);
    ASSERT_EQ(ReadThrough(q, stream, 100000, 0).size(), sent.size());
    ASSERT_NE(QueueTwo(q, "one", "two"), nullptr);
    q.Clear();
    EXPECT_TRUE(q.IsEmpty());
    DWORD length = 0, taken = 0;
    EXPECT_EQ(q.Front(&length, &taken), nullptr);
    EXPECT_EQ(length, 0u);
    ExpectSame(ReadThrough(q, stream, 100000, 1), sent);
}

// A message taken out held (what a partial take left of it) keeps its bytes
// where they were read while the reader reads on through every segment, and
// its segment does not come back until it is let go, also when the queue is
// gone first.
TEST(ReceiveQueue, AHeldMessageKeepsItsBytesAndSegmentUntilLetGoEvenPastTheQueue) {
    const std::string a = Numbered(1, 300), b = Numbered(2, 200);
    std::string stream;
    std::vector<std::string> sent;
    Build(2, &stream, &sent);
    CHeldMessage held, second;
    {
        CReceiveQueue q(kSegment, kMinRoom);
        BYTE* at = QueueTwo(q, a, b);
        ASSERT_NE(at, nullptr);
        q.Consume(10);
        ASSERT_TRUE(q.PopFrontHeld(&held));
        ASSERT_EQ(held.size(), 290u);
        EXPECT_EQ(held.data(), at + 4 + 10);
        EXPECT_EQ(held.SegmentBytes(), kSegment);
        ASSERT_TRUE(q.PopFrontHeld(&second));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data()), second.size()), b);
        second.Reset();
        ExpectSame(ReadThrough(q, stream, 700, 0), sent);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data()), held.size()), a.substr(10));
        const LONG live = q.LiveSegments();
        ASSERT_TRUE(static_cast<bool>(held));
        CHeldMessage moved(std::move(held));
        EXPECT_FALSE(static_cast<bool>(held));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.data()), moved.size()), a.substr(10));
        held = std::move(moved);
        EXPECT_EQ(q.LiveSegments(), live);
        EXPECT_FALSE(q.PopFrontHeld(&second));
    }
    // The queue is gone: the held segment is freed by its holder.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data()), held.size()), a.substr(10));
    held.Reset();
    EXPECT_FALSE(static_cast<bool>(held));
}

// Held takes from a delivery batch between plain ones (some after a partial
// take): each keeps its place in the order, its bytes while the reader reads
// on, and its segment until let go; the batch's references, given back per
// run of messages, and the held messages' own balance, so nothing leaks.
TEST(ReceiveQueue, HeldTakesFromADeliveryBatchKeepTheirPlaceAndBytesAndNoSegmentLeaks) {
    std::string stream;
    std::vector<std::string> sent;
    Build(2, &stream, &sent);
    CReceiveQueue q(kSegment, kMinRoom);
    struct Kept {
        CHeldMessage held;
        std::string bytes;
        bool Intact() const {
            return std::string(reinterpret_cast<const char*>(held.data()), held.size()) == bytes;
        }
    };
    std::deque<Kept> kept;
    size_t takes = 0;
    const BatchTake take = [&](CDeliveryBatch& batch) {
        if (takes++ % 3 != 0) return TakeFront(batch);
        if (batch.IsEmpty()) batch.Refill();
        DWORD length = 0, taken = 0;
        const BYTE* front = batch.Front(&length, &taken);
        std::string head;
        if (front != nullptr && takes % 2 == 0 && length > 1) {
            head.assign(reinterpret_cast<const char*>(front), 1);
            batch.Consume(1);
        }
        Kept k;
        if (!batch.PopFrontHeld(&k.held)) return head;
        k.bytes.assign(reinterpret_cast<const char*>(k.held.data()), k.held.size());
        const std::string whole = head + k.bytes;
        kept.push_back(std::move(k));
        if (kept.size() > 4) {
            EXPECT_TRUE(kept.front().Intact()) << "take " << takes;
            kept.pop_front();
        }
        return whole;
    };
    for (int pass = 0; pass < 20; ++pass) {
        ExpectSame(ReadThrough(q, stream, pass % 2 ? 333 : 5000, 3, true, take), sent);
        // As ever, and at most one segment more per message still held.
        ASSERT_LE(q.LiveSegments(), static_cast<LONG>(1 + CReceiveQueue::kMaxSpareSegments + 1 + kept.size()))
            << "pass " << pass;
    }
    for (const Kept& k : kept) EXPECT_TRUE(k.Intact());
    kept.clear();
    EXPECT_LE(q.LiveSegments(), static_cast<LONG>(1 + CReceiveQueue::kMaxSpareSegments + 1));
}
