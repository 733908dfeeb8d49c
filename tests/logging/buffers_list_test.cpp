// CBuffersList: block layout, pool accounting, partial reads and the refill thread.
// Project headers first: they bring winsock2.h before windows.h.
#include "logging/BuffersList.h"
#include "logging/BlockAllocator.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// Pushes patterned records into a CBuffersList and compares what comes back byte for byte, while
// SpareBlockCount shows where the blocks went. The constructor takes the block size, whether a
// refill thread runs, and the number of blocks to start with. Tests that expect exact pool counts
// after each step mostly switch the thread off, as it would add blocks at its own time; those
// about refilling wait for the count instead. A swapped allocator simulates lack of memory, and
// the last test checks random traffic against a deque.
const DWORD kBlock = CBuffersList::kDefaultBlockSize;

// Byte i depends on its place and the seed. The i >> 8 term stops the pattern from repeating every
// 256 bytes: with seed 1, byte 0 is 7 and byte 256 is 8. Misplaced pieces of a long record
// therefore show up in a comparison.
std::vector<BYTE> Pattern(size_t n, unsigned seed) {
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>((i * 131u + seed * 7u + (i >> 8)) & 0xFF);
    return v;
}

std::vector<BYTE> PopAll(CBuffersList& list, BOOL remove) {
    // Starts at an arbitrary value so that a Pop that fails to store the size is noticed.
    DWORD size = 12345;
    const BYTE* p = list.Pop(&size, remove);
    EXPECT_NE(p, nullptr);
    if (!p) return {};
    // Copied at once, so the result does not depend on how long the list keeps the memory behind p
    // valid.
    return std::vector<BYTE>(p, p + size);
}

// Catches valtlib's exception-by-pointer and answers its code (0 when nothing was thrown).
template <typename Fn>
DWORD ThrownCode(Fn fn) {
    try {
        fn();
    } catch (valtlib::CValtException* e) {
        // The code must be read before the delete; the exception was thrown as a pointer, so the
        // catcher owns it.
        DWORD code = e->m_code;
        EXPECT_EQ(e->m_module, L"BuffersList");
        delete e;
        return code;
    }
    return 0;
}

TEST(BuffersListLayout, RecordOverFourBlocksComesBackWholeAndReturnsItsBlocks) {
    CBuffersList list(kBlock, FALSE, 3);
    std::vector<BYTE> rec = Pattern(100000, 1);
    list.Push(static_cast<DWORD>(rec.size()), rec.data());
    // 4 + 100,000 bytes need four blocks; the pool had three and got one more.
    EXPECT_EQ(list.SpareBlockCount(), 0u);
    EXPECT_EQ(list.FrontSize(), 100000u);
    EXPECT_EQ(PopAll(list, TRUE), rec);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.SpareBlockCount(), 4u) << "all four blocks go back to the pool";
    DWORD size = 7;
    // On an empty list Pop answers null and also sets the size to 0, which the 7 above makes
    // visible.
    EXPECT_EQ(list.Pop(&size, TRUE), nullptr);
    EXPECT_EQ(size, 0u);
}

// A first record leaves `left` bytes in its block; the second must begin in
// a new block when fewer than 4 are left, and directly behind otherwise.
TEST(BuffersListLayout, RecordStartsInNextBlockWhenLengthFieldWouldNotFit) {
    struct Case {
        DWORD left;
        DWORD secondSize;
        DWORD blocksAfterSecond;
    };
    // A block holds 32,767 bytes, as the last two cases show: with 4 left, the length field fills
    // the first block and 32,767 data bytes exactly fill one more, while 32,768 need a third. {5,
    // 1} ends exactly at the block's end and {5, 2} spills one byte. {2, 0} needs a new block even
    // without data, because its length field may not be split.
    const Case cases[] = {
        {0, 10, 2}, {1, 10, 2}, {2, 10, 2},  {3, 10, 2}, {4, 0, 1},     {4, 10, 2},
        {5, 1, 1},  {5, 2, 2},  {14, 10, 1}, {2, 0, 2},  {4, 32767, 2}, {4, 32768, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("left=" + std::to_string(c.left) + " second=" + std::to_string(c.secondSize));
        CBuffersList list(kBlock, FALSE, 3);
        // The record's own 4-byte length field counts too: for left = 3 the data are 32,767 - 4 -
        // 3 = 32,760 bytes.
        std::vector<BYTE> first = Pattern(kBlock - 4 - c.left, 2);
        std::vector<BYTE> second = Pattern(c.secondSize, 3);
        list.Push(static_cast<DWORD>(first.size()), first.data());
        EXPECT_EQ(list.SpareBlockCount(), 2u);
        list.Push(c.secondSize, second.data());
        // No case needs more than the three pool blocks: in use = what the pool lost.
        EXPECT_EQ(3 - list.SpareBlockCount(), c.blocksAfterSecond);
        EXPECT_EQ(PopAll(list, TRUE), first);
        EXPECT_EQ(list.FrontSize(), c.secondSize);
        EXPECT_EQ(PopAll(list, TRUE), second);
        EXPECT_TRUE(list.IsEmpty());
    }
}

TEST(BuffersListRead, PeekTwiceReturnsTheSameRecordAndChangesNothing) {
    CBuffersList list(kBlock, FALSE, 3);
    std::vector<BYTE> a = Pattern(40000, 4), b = Pattern(5, 5);
    list.Push(static_cast<DWORD>(a.size()), a.data());
    list.Push(static_cast<DWORD>(b.size()), b.data());
    // The pool holds 1 here: 40,004 bytes reach into a second block, and the 9 bytes of b fit
    // behind them. The peeks below thus cover a record that crosses a block border.
    DWORD pool = list.SpareBlockCount();
    EXPECT_EQ(PopAll(list, FALSE), a);
    EXPECT_EQ(PopAll(list, FALSE), a);
    EXPECT_EQ(list.SpareBlockCount(), pool);
    EXPECT_EQ(list.FrontSize(), 40000u);
    EXPECT_EQ(PopAll(list, TRUE), a);
    EXPECT_EQ(PopAll(list, TRUE), b);
    EXPECT_TRUE(list.IsEmpty());
}

TEST(BuffersListRead, ReadPartHandsOutTenTenFiveThenTheRecordLeaves) {
    CBuffersList list(kBlock, FALSE, 3);
    std::vector<BYTE> a = Pattern(25, 6), b = Pattern(3, 7);
    list.Push(25, a.data());
    list.Push(3, b.data());
    const DWORD expectFront[] = {25, 15, 5};
    // The third call asks for 10 but gets 5: a part ends with its record and takes nothing from
    // the next one.
    const DWORD expectPart[] = {10, 10, 5};
    std::vector<BYTE> got;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list.FrontSize(), expectFront[i]) << "before call " << i;
        DWORD n = 0;
        const BYTE* p = list.ReadPart(10, &n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(n, expectPart[i]);
        got.insert(got.end(), p, p + n);
    }
    EXPECT_EQ(got, a);
    EXPECT_EQ(list.FrontSize(), 3u) << "the next record is at the front";
    DWORD n = 9;
    // Asking for 0 bytes answers like an empty list and consumes nothing; b is popped whole right
    // after.
    EXPECT_EQ(list.ReadPart(0, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(PopAll(list, TRUE), b);
    EXPECT_EQ(list.ReadPart(10, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(BuffersListRead, ZeroLengthRecordPopsWithSizeZeroAndAPointer) {
    CBuffersList list(kBlock, FALSE, 3);
    list.Push(0, nullptr);
    EXPECT_FALSE(list.IsEmpty());
    DWORD size = 99;
    // The non-null pointer is what tells an empty record from an empty list, as the size is 0 in
    // both cases.
    EXPECT_NE(list.Pop(&size, TRUE), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(list.IsEmpty());
}

TEST(BuffersListRead, ReplaceFrontOverwritesOnlyARecordOfTheSameSize) {
    CBuffersList list(kBlock, FALSE, 3);
    std::vector<BYTE> a = Pattern(70000, 8), repl = Pattern(70000, 9), other = Pattern(69999, 10);
    list.Push(70000, a.data());
    // One byte short, so the call is silently ignored and the peek still sees a. With the right
    // size the new bytes have to cross two block borders.
    list.ReplaceFront(other.data(), 69999);
    EXPECT_EQ(PopAll(list, FALSE), a);
    list.ReplaceFront(repl.data(), 70000);
    EXPECT_EQ(PopAll(list, TRUE), repl);
}

TEST(BuffersListPool, EmptiedListStartsAgainInAPoolBlock) {
    CBuffersList list(kBlock, FALSE, 3);
    BYTE x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    list.Push(8, x);
    EXPECT_EQ(list.SpareBlockCount(), 2u);
    PopAll(list, TRUE);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.SpareBlockCount(), 3u) << "an empty list keeps no data block";
    list.Push(8, x);
    EXPECT_EQ(list.SpareBlockCount(), 2u);
}

TEST(BuffersListPool, ClearReturnsOrFreesTheBlocks) {
    CBuffersList list(kBlock, FALSE, 3);
    std::vector<BYTE> a = Pattern(70000, 11);
    list.Push(70000, a.data());
    EXPECT_EQ(list.SpareBlockCount(), 0u);
    list.Clear(FALSE);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.SpareBlockCount(), 3u);
    // Takes all three blocks again, so the 0 after Clear(TRUE) means they were freed and not
    // returned to the pool.
    list.Push(70000, a.data());
    list.Clear(TRUE);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.SpareBlockCount(), 0u);
    list.Push(3, a.data());  // still usable: the producer allocates for itself
    EXPECT_EQ(PopAll(list, TRUE), std::vector<BYTE>(a.begin(), a.begin() + 3));
}

TEST(BuffersListPool, RefillThreadTopsUpWhenThePoolDropsBelowThree) {
    CBuffersList list(kBlock, TRUE, 3);
    EXPECT_EQ(list.SpareBlockCount(), 3u);
    BYTE x[16] = {};
    list.Push(sizeof(x), x);  // takes one block: the pool holds 2
    // The refill comes from another thread, hence the wait: 3 - 1 = 2 is below three, and 2 + 3 =
    // 5.
    EXPECT_TRUE(testenv::WaitFor([&] { return list.SpareBlockCount() == 5; }, 5000))
        << "pool holds " << list.SpareBlockCount();
    // Leaves time for an unwanted second refill to show.
    Sleep(100);
    EXPECT_EQ(list.SpareBlockCount(), 5u) << "one refill adds exactly three blocks";
}

// Atomic because the refill thread calls FailingAllocate while the test polls the counter.
std::atomic<int> g_failedAllocations{0};
void* FailingAllocate(size_t) {
    ++g_failedAllocations;
    return nullptr;
}

// Puts the normal allocator back even when a failed ASSERT leaves the test early; otherwise later
// tests would run without memory.
struct AllocatorRestore {
    ~AllocatorRestore() { blockalloc::SetAllocator(nullptr); }
};

TEST(BuffersListPool, RefillThreadSurvivesAFailedAllocationAndTriesAgainLater) {
    CBuffersList list(kBlock, TRUE, 3);
    AllocatorRestore restore;
    g_failedAllocations = 0;
    // Switched only after the list was built, so its three starting blocks are real.
    blockalloc::SetAllocator(FailingAllocate);

    // With its length field this record fills exactly one block, so each push lowers the pool by
    // one: 3, 2, 1, 0.
    std::vector<BYTE> a = Pattern(kBlock - 4, 12);
    list.Push(static_cast<DWORD>(a.size()), a.data());  // pool 3 -> 2, refill fails
    ASSERT_TRUE(testenv::WaitFor([] { return g_failedAllocations.load() > 0; }, 5000));
    Sleep(50);
    EXPECT_EQ(list.SpareBlockCount(), 2u);

    // The list keeps working with the blocks it has.
    list.Push(static_cast<DWORD>(a.size()), a.data());
    list.Push(static_cast<DWORD>(a.size()), a.data());
    EXPECT_EQ(list.SpareBlockCount(), 0u);

    // A push that needs a new block now fails and leaves the list as it was.
    std::vector<BYTE> big = Pattern(10, 13);
    // The last block is full and the pool empty, so Push has to allocate for itself and reports
    // the failure to its caller, unlike the refill thread.
    EXPECT_EQ(ThrownCode([&] { list.Push(10, big.data()); }), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(list.FrontSize(), a.size());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(PopAll(list, TRUE), a) << "record " << i;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.SpareBlockCount(), 3u);

    // Memory is back: the next low-pool signal refills.
    blockalloc::SetAllocator(nullptr);
    // Takes the pool from 3 to 2, which is what wakes the thread; it must still be alive after its
    // failures to reach 5.
    list.Push(4, a.data());
    EXPECT_TRUE(testenv::WaitFor([&] { return list.SpareBlockCount() == 5; }, 5000))
        << "pool holds " << list.SpareBlockCount();
}

TEST(BuffersListPool, FailedPushInTheMiddleOfAChainLeavesTheListUnchanged) {
    CBuffersList list(kBlock, FALSE, 3);
    AllocatorRestore restore;
    std::vector<BYTE> small = Pattern(100, 14), big = Pattern(200000, 15);
    list.Push(100, small.data());
    blockalloc::SetAllocator(FailingAllocate);
    // Behind the small record 32,663 bytes are free, and two pool blocks add 65,534, together
    // 98,197. The 200,004 bytes needed exceed that, so the push cannot succeed without new blocks
    // and must undo whatever it had begun.
    EXPECT_EQ(ThrownCode([&] { list.Push(static_cast<DWORD>(big.size()), big.data()); }),
              static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    blockalloc::SetAllocator(nullptr);
    EXPECT_EQ(PopAll(list, TRUE), small);
    EXPECT_TRUE(list.IsEmpty());
    // Shows that the write position is intact too, not just the records already stored.
    list.Push(static_cast<DWORD>(big.size()), big.data());
    EXPECT_EQ(PopAll(list, TRUE), big);
}

// Random pushes, pops, peeks and partial reads against a plain deque, with
// block sizes small enough that every straddling case comes up often.
TEST(BuffersListModel, RandomTrafficMatchesAPlainQueue) {
    // 4 is the smallest size that can hold a length field; there the field fills a block of its
    // own and the data begin in the next.
    const DWORD blockSizes[] = {4, 5, 7, 16, 61, kBlock};
    for (DWORD bs : blockSizes) {
        SCOPED_TRACE("block size " + std::to_string(bs));
        // The refill thread runs alongside, so this test compares contents only and makes no claim
        // about pool counts.
        CBuffersList list(bs, TRUE, 3);
        std::deque<std::vector<BYTE>> model;
        // How much of the model's front record ReadPart has already handed out; it returns to 0
        // whenever that record leaves.
        DWORD partDone = 0;
        // Seeded with the block size, so a failing step can be repeated.
        std::mt19937 rng(bs);
        for (int step = 0; step < 3000; ++step) {
            int op = rng() % 10;
            if (op < 5) {
                // About one record in eight may be long, up to 69,999 bytes; the others have at
                // most 39 and may be empty.
                size_t n = (rng() % 8 == 0) ? rng() % 70000 : rng() % 40;
                std::vector<BYTE> rec = Pattern(n, step);
                list.Push(static_cast<DWORD>(n), rec.data());
                model.push_back(rec);
            } else if (op < 7) {
                DWORD size = 0;
                // op 5 removes the record, op 6 only peeks.
                const BYTE* p = list.Pop(&size, op == 5);
                if (model.empty()) {
                    ASSERT_EQ(p, nullptr);
                    continue;
                }
                ASSERT_NE(p, nullptr) << "step " << step;
                // Pop hands out the whole record from its first byte even after part of it was
                // read. A peek leaves partDone alone, so the next ReadPart must continue where the
                // last one stopped.
                ASSERT_EQ(std::vector<BYTE>(p, p + size), model.front()) << "step " << step;
                if (op == 5) {
                    model.pop_front();
                    partDone = 0;
                }
            } else {
                DWORD max = rng() % 50 + 1, n = 0;
                // FrontSize, unlike Pop, counts just the bytes not yet read.
                ASSERT_EQ(list.FrontSize(), model.empty() ? 0 : model.front().size() - partDone);
                const BYTE* p = list.ReadPart(max, &n);
                if (model.empty()) {
                    ASSERT_EQ(p, nullptr);
                    continue;
                }
                const std::vector<BYTE>& f = model.front();
                DWORD expect = std::min<DWORD>(max, static_cast<DWORD>(f.size()) - partDone);
                ASSERT_EQ(n, expect) << "step " << step;
                ASSERT_EQ(0, std::memcmp(p, f.data() + partDone, n)) << "step " << step;
                partDone += n;
                // An empty record gets here with partDone 0 and size 0, so a single ReadPart
                // removes it.
                if (partDone == f.size()) {
                    model.pop_front();
                    partDone = 0;
                }
            }
            ASSERT_EQ(list.IsEmpty() != FALSE, model.empty()) << "step " << step;
        }
    }
}

}  // namespace
