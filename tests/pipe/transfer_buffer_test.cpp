// CTransferBuffer: records reach OnBuffer whole, in order, on the worker thread;
// Stop drains or discards.
// Project headers first: they bring winsock2.h before windows.h.
#include "pipe/TransferBuffer.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Received {
    std::vector<BYTE> bytes;
    BOOL isLast;
    DWORD threadId;
};

// Keeps every record it is handed; optionally holds the first call until released.
class RecordingBuffer : public CTransferBuffer {
public:
    explicit RecordingBuffer(bool gateFirst = false, DWORD delayMs = 0, DWORD lingerMs = 0)
        : m_gate(gateFirst),
          m_delayMs(delayMs),
          m_entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_release(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        SetIdleLinger(lingerMs);
    }
    ~RecordingBuffer() override { Stop(TRUE); }

    BOOL OnBuffer(const void* data, DWORD size, BOOL isLast) override {
        const BYTE* p = static_cast<const BYTE*>(data);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back({std::vector<BYTE>(p, p + size), isLast, GetCurrentThreadId()});
        }
        if (m_gate) {
            m_gate = false;
            SetEvent(m_entered.get());
            WaitForSingleObject(m_release.get(), 10000);
        }
        if (m_delayMs) Sleep(m_delayMs);
        return TRUE;
    }

    std::vector<Received> Records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records.size();
    }
    bool WaitEntered() { return WaitForSingleObject(m_entered.get(), 5000) == WAIT_OBJECT_0; }
    void Release() { SetEvent(m_release.get()); }

private:
    std::mutex m_mutex;
    std::vector<Received> m_records;
    bool m_gate;
    DWORD m_delayMs;
    OwnedHandle m_entered, m_release;
};

std::vector<BYTE> Text(const std::string& s) {
    return std::vector<BYTE>(s.begin(), s.end());
}

// The worker either sleeps as soon as the queue is empty (0) or lingers first.
const DWORD kLingers[] = {0, 2};

TEST(TransferBuffer, StopWithoutDiscardHandsOnEveryQueuedRecordInOrder) {
    for (DWORD linger : kLingers) {
        SCOPED_TRACE("linger " + std::to_string(linger));
        RecordingBuffer buf(false, 1, linger);
        for (int i = 0; i < 200; ++i) {
            std::string s = "record " + std::to_string(i);
            ASSERT_TRUE(buf.Put(s.data(), static_cast<DWORD>(s.size()), 0));
        }
        buf.Stop(FALSE);
        std::vector<Received> got = buf.Records();
        ASSERT_EQ(got.size(), 200u);
        for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i].bytes, Text("record " + std::to_string(i))) << i;
        EXPECT_TRUE(got.back().isLast);
        EXPECT_NE(got.front().threadId, GetCurrentThreadId()) << "OnBuffer runs on the worker";
        EXPECT_FALSE(buf.Put("x", 1, 0)) << "nobody would hand this record on";
    }
}

TEST(TransferBuffer, StopWithDiscardDropsTheQueueAndRefusesLaterRecords) {
    RecordingBuffer buf(true);
    ASSERT_TRUE(buf.Put("first", 5, 0));
    ASSERT_TRUE(buf.WaitEntered());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(buf.Put("queued", 6, 0));
    std::thread stopper([&] { buf.Stop(TRUE); });
    EXPECT_TRUE(testenv::WaitFor([&] { return !buf.Put("late", 4, 0); }, 5000));
    buf.Release();
    stopper.join();
    std::vector<Received> got = buf.Records();
    ASSERT_EQ(got.size(), 1u) << "only the record already being handled";
    EXPECT_EQ(got[0].bytes, Text("first"));
    EXPECT_FALSE(buf.Put("after", 5, 0));
}

TEST(TransferBuffer, ZeroSizeRecordsAreTakenButNotHandedOn) {
    RecordingBuffer buf;
    ASSERT_TRUE(buf.Put("a", 1, 0));
    ASSERT_TRUE(buf.Put(nullptr, 0, 0));
    ASSERT_TRUE(buf.Put("b", 1, 0));
    ASSERT_TRUE(buf.Put("", 0, 0));
    buf.Stop(FALSE);
    std::vector<Received> got = buf.Records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, Text("a"));
    EXPECT_EQ(got[1].bytes, Text("b"));
}

TEST(TransferBuffer, RecordsOfManyProducersArriveWholeAndInEachProducersOrder) {
    for (DWORD linger : kLingers) {
        SCOPED_TRACE("linger " + std::to_string(linger));
        const int kProducers = 8, kPerProducer = 400;
        RecordingBuffer buf(false, 0, linger);
        std::vector<std::thread> threads;
        std::atomic<int> refused{0};
        for (int t = 0; t < kProducers; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerProducer; ++i) {
                    // Header (producer, sequence), then a body whose length varies up
                    // to more than a queue block, filled from the header.
                    DWORD len = 8 + ((i * 7919u + t * 104729u) % 12 == 0 ? 40000 + i : (i * 31u) % 300);
                    std::vector<BYTE> rec(len);
                    DWORD hdr[2] = {static_cast<DWORD>(t), static_cast<DWORD>(i)};
                    std::memcpy(rec.data(), hdr, 8);
                    for (DWORD k = 8; k < len; ++k) rec[k] = static_cast<BYTE>(t * 31 + i + k);
                    if (!buf.Put(rec.data(), len, 0)) ++refused;
                }
            });
        }
        for (auto& th : threads) th.join();
        buf.Stop(FALSE);
        EXPECT_EQ(refused.load(), 0);
        std::vector<Received> got = buf.Records();
        ASSERT_EQ(got.size(), static_cast<size_t>(kProducers * kPerProducer));
        std::vector<int> next(kProducers, 0);
        for (size_t r = 0; r < got.size(); ++r) {
            const std::vector<BYTE>& rec = got[r].bytes;
            ASSERT_GE(rec.size(), 8u);
            DWORD hdr[2];
            std::memcpy(hdr, rec.data(), 8);
            ASSERT_LT(hdr[0], static_cast<DWORD>(kProducers));
            int t = static_cast<int>(hdr[0]), i = static_cast<int>(hdr[1]);
            ASSERT_EQ(i, next[t]) << "producer " << t << " out of order at record " << r;
            ++next[t];
            DWORD len = 8 + ((i * 7919u + t * 104729u) % 12 == 0 ? 40000 + i : (i * 31u) % 300);
            ASSERT_EQ(rec.size(), len) << "producer " << t << " record " << i;
            for (DWORD k = 8; k < len; ++k) ASSERT_EQ(rec[k], static_cast<BYTE>(t * 31 + i + k)) << "byte " << k;
        }
    }
}

TEST(TransferBuffer, PlainBufferDiscardsWhatItIsGivenAndDestroysWithRecordsQueued) {
    CTransferBuffer plain;
    EXPECT_FALSE(plain.OnBuffer("x", 1, TRUE));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(plain.Put("abcdef", 6, 0));
    plain.Stop(FALSE);
    // A second Stop, and the destructor's, find the worker gone.
    plain.Stop(TRUE);
    EXPECT_FALSE(plain.Put("x", 1, 0));

    auto* queued = new RecordingBuffer(true);
    queued->Put("held", 4, 0);
    ASSERT_TRUE(queued->WaitEntered());
    for (int i = 0; i < 50; ++i) queued->Put("more", 4, 0);
    queued->Release();
    delete queued;  // must not hang
}

TEST(TransferBuffer, RecordsPutAfterAnIdlePeriodStillWakeTheWorker) {
    for (DWORD linger : kLingers) {
        SCOPED_TRACE("linger " + std::to_string(linger));
        RecordingBuffer buf(false, 0, linger);
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(buf.Put("ping", 4, 0));
            ASSERT_TRUE(testenv::WaitFor([&] { return buf.Count() == static_cast<size_t>(round + 1); }, 5000))
                << "round " << round;
            if (round % 5 == 0) Sleep(30);
        }
    }
}

}  // namespace
