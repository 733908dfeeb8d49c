// CRecordRing: records come out whole and in reservation order, across the
// ring's end; a full ring refuses until the reader hands space back; many
// writers without a lock lose nothing and keep each writer's order.
// Project headers first: they bring winsock2.h before windows.h.
#include "pipe/RecordRing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD kSmallRing = 4096;

// Record n of writer w: its length (8 to 8 + spread - 1) and bytes follow from (w, n).
std::vector<BYTE> RecordOf(DWORD w, DWORD n, DWORD spread = 300) {
    std::vector<BYTE> r(8 + (n * 37 + w * 11) % spread);
    std::memcpy(r.data(), &w, 4);
    std::memcpy(r.data() + 4, &n, 4);
    for (size_t k = 8; k < r.size(); ++k) r[k] = static_cast<BYTE>(w * 59 + n + k);
    return r;
}

std::vector<BYTE> TakeFront(CRecordRing& ring) {
    const BYTE* data = nullptr;
    DWORD size = 0;
    if (!ring.Front(&data, &size)) return {0xEE};  // no record: never a valid one here
    std::vector<BYTE> out(data, data + size);
    ring.PopFront();
    return out;
}

TEST(RecordRing, RecordsComeOutWholeAndInOrderLapAfterLap) {
    CRecordRing ring(kSmallRing);
    ASSERT_TRUE(ring.valid());
    // Sizes that are not multiples of 4 and a ring end that rarely falls on
    // a record boundary: many skip words over 40 laps.
    for (DWORD n = 0; n < 600; ++n) {
        std::vector<BYTE> r = RecordOf(0, n);
        ASSERT_TRUE(ring.TryPut(r.data(), static_cast<DWORD>(r.size()))) << n;
        ASSERT_TRUE(ring.TryPut(r.data(), 3)) << n;
        ASSERT_EQ(TakeFront(ring), r) << n;
        ASSERT_EQ(TakeFront(ring), std::vector<BYTE>(r.begin(), r.begin() + 3)) << n;
    }
    const BYTE* data;
    DWORD size;
    EXPECT_FALSE(ring.Front(&data, &size));
}

TEST(RecordRing, ZeroSizeAndLargestRecords) {
    CRecordRing ring(kSmallRing);
    std::vector<BYTE> big(ring.MaxRecord(), 0x5A);
    EXPECT_FALSE(ring.TryPut(big.data(), ring.MaxRecord() + 1)) << "never fits: must go elsewhere";
    ASSERT_TRUE(ring.TryPut(nullptr, 0));
    ASSERT_TRUE(ring.TryPut(big.data(), ring.MaxRecord()));
    const BYTE* data = nullptr;
    DWORD size = 99;
    ASSERT_TRUE(ring.Front(&data, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_NE(data, nullptr);
    EXPECT_TRUE(ring.NextReady());
    ring.PopFront();
    EXPECT_EQ(TakeFront(ring), big);

    CRecordRing odd(5000);
    EXPECT_FALSE(odd.valid()) << "not a power of two";
    EXPECT_FALSE(odd.TryPut("x", 1));
}

TEST(RecordRing, NextReadyLooksPastTheSkipAtTheEnd) {
    CRecordRing ring(kSmallRing);
    // 4,000 bytes from the start, so a 200-byte record no longer fits before the end.
    std::vector<BYTE> filler(996, 1);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.TryPut(filler.data(), static_cast<DWORD>(filler.size())));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(TakeFront(ring), filler);
    ring.Publish();
    std::vector<BYTE> a(50, 2), b(200, 3);
    ASSERT_TRUE(ring.TryPut(a.data(), 50));   // ends 4 bytes before the ring's end
    ASSERT_TRUE(ring.TryPut(b.data(), 200));  // behind a skip word, at the start
    const BYTE* data;
    DWORD size;
    ASSERT_TRUE(ring.Front(&data, &size));
    EXPECT_TRUE(ring.NextReady());
    ring.PopFront();
    ASSERT_TRUE(ring.Front(&data, &size));
    EXPECT_EQ(std::vector<BYTE>(data, data + size), b);
    EXPECT_FALSE(ring.NextReady());
}

TEST(RecordRing, AFullRingRefusesUntilTheReaderHandsSpaceBack) {
    CRecordRing ring(kSmallRing);
    std::vector<BYTE> r(96, 7);  // 100 bytes with its word
    int fitted = 0;
    while (ring.TryPut(r.data(), 96)) ++fitted;
    EXPECT_EQ(fitted, static_cast<int>(kSmallRing / 100));
    // Freed space reaches the writers in steps, or when the reader publishes.
    ASSERT_EQ(TakeFront(ring), r);
    EXPECT_FALSE(ring.TryPut(r.data(), 96));
    ring.Publish();
    EXPECT_TRUE(ring.TryPut(r.data(), 96));
    // Freeing an eighth of the ring publishes by itself.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(TakeFront(ring), r);
    EXPECT_TRUE(ring.TryPut(r.data(), 96));

    // Records that fill the ring to its last byte all fit: four of the largest,
    // the last of them exactly into what is left before the end.
    CRecordRing exact(kSmallRing);
    std::vector<BYTE> largest(exact.MaxRecord(), 9);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(exact.TryPut(largest.data(), exact.MaxRecord())) << "record " << i;
    EXPECT_FALSE(exact.TryPut(nullptr, 0)) << "the ring is full";
}

TEST(RecordRing, ManyWritersLoseNothingAndKeepTheirOwnOrder) {
    // Records up to 4 KiB take long enough to copy that a reader which took
    // one before its bytes were in would see it.
    const DWORD kWriters = 6, kEach = 20000, kSpread = 4000;
    CRecordRing ring(65536);
    std::vector<std::thread> writers;
    for (DWORD w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (DWORD n = 0; n < kEach; ++n) {
                std::vector<BYTE> r = RecordOf(w, n, kSpread);
                while (!ring.TryPut(r.data(), static_cast<DWORD>(r.size()))) SwitchToThread();
                // Mostly the reader waits at the front, right where a record is being written.
                for (int k = 0; k < 300; ++k) YieldProcessor();
            }
        });
    }
    // Every record is taken, also after a wrong one, so the writers finish.
    std::vector<DWORD> next(kWriters, 0);
    std::string problem;
    DWORD taken = 0;
    ULONGLONG lastProgress = GetTickCount64();
    while (taken < kWriters * kEach) {
        const BYTE* data;
        DWORD size;
        if (!ring.Front(&data, &size)) {
            ring.Publish();
            ASSERT_LT(GetTickCount64() - lastProgress, 20000u) << "no record for 20 s after " << taken << " records";
            YieldProcessor();
            continue;
        }
        lastProgress = GetTickCount64();
        DWORD w = 0, n = 0;
        if (size >= 8) {
            std::memcpy(&w, data, 4);
            std::memcpy(&n, data + 4, 4);
        }
        if (!problem.empty()) {
        } else if (size < 8 || w >= kWriters) {
            problem = "a record that no writer put";
        } else if (n != next[w]) {
            problem = "writer " + std::to_string(w) + ": record " + std::to_string(n) + " where " +
                      std::to_string(next[w]) + " was due";
        } else if (std::vector<BYTE>(data, data + size) != RecordOf(w, n, kSpread)) {
            problem = "writer " + std::to_string(w) + " record " + std::to_string(n) + " read before it was whole";
        } else {
            ++next[w];
        }
        ring.PopFront();
        ++taken;
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(problem, "");
    const BYTE* data;
    DWORD size;
    EXPECT_FALSE(ring.Front(&data, &size));
}

}  // namespace
