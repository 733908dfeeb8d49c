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
    explicit RecordingBuffer(bool gateFirst = false, DWORD delayMs = 0, DWORD lingerMs = 0,
                             DWORD ringBytes = CTransferBuffer::kDefaultRingBytes)
        : CTransferBuffer(ringBytes),
          m_gate(gateFirst),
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

// Record i of producer t: (t, i), then bytes that follow from them; every
// 50th is larger than the small ring takes at all.
std::vector<BYTE> ProducerRecord(DWORD t, DWORD i) {
    std::vector<BYTE> rec(i % 50 == 49 ? 2000 : 40 + (i * 13 + t * 7) % 100);
    std::memcpy(rec.data(), &t, 4);
    std::memcpy(rec.data() + 4, &i, 4);
    for (size_t k = 8; k < rec.size(); ++k) rec[k] = static_cast<BYTE>(t + i * 3 + k);
    return rec;
}

TEST(TransferBuffer, RecordsThatMissTheFullRingWaitInTheListWithoutPassingEachOther) {
    const DWORD kProducers = 4, kEach = 300;
    // A 4 KiB ring filled many times over: with the worker holding the first
    // record until every producer is done, or with a worker that frees ring
    // space slowly while they still put.
    struct Case {
        const char* name;
        bool gated;
        DWORD delayMs;
    } cases[] = {{"worker held", true, 0}, {"slow worker", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBuffer buf(c.gated, c.delayMs, 0, 4096);
        ASSERT_TRUE(buf.Put("first", 5, 0));
        if (c.gated) {
            ASSERT_TRUE(buf.WaitEntered());
        }
        std::vector<std::thread> producers;
        for (DWORD t = 0; t < kProducers; ++t) {
            producers.emplace_back([&, t] {
                for (DWORD i = 0; i < kEach; ++i) {
                    std::vector<BYTE> rec = ProducerRecord(t, i);
                    EXPECT_TRUE(buf.Put(rec.data(), static_cast<DWORD>(rec.size()), 0));
                }
            });
        }
        for (auto& p : producers) p.join();
        buf.Release();
        ASSERT_TRUE(testenv::WaitFor([&] { return buf.Count() == 1 + kProducers * kEach; }, 20000)) << buf.Count();

        std::vector<Received> got = buf.Records();
        std::vector<DWORD> next(kProducers, 0);
        for (size_t r = 1; r < got.size(); ++r) {
            ASSERT_GE(got[r].bytes.size(), 8u);
            DWORD t, i;
            std::memcpy(&t, got[r].bytes.data(), 4);
            std::memcpy(&i, got[r].bytes.data() + 4, 4);
            ASSERT_LT(t, kProducers);
            ASSERT_EQ(i, next[t]) << "producer " << t << " out of order at record " << r;
            ASSERT_EQ(got[r].bytes, ProducerRecord(t, i)) << "producer " << t << " record " << i;
            ++next[t];
            // A handler that gathers records flushes on the one after which
            // the queue ran dry; with everything queued at once that is only the end.
            if (c.gated || r + 1 == got.size()) {
                EXPECT_EQ(got[r].isLast, r + 1 == got.size() ? TRUE : FALSE) << "record " << r;
            }
        }

        // The list is empty again: records go through the ring, and each one
        // the worker finds alone is the last.
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(buf.Put("again", 5, 0));
            ASSERT_TRUE(testenv::WaitFor([&] { return buf.Count() == got.size() + 1 + round; }, 5000));
            EXPECT_TRUE(buf.Records().back().isLast);
        }
    }
}

// Bytes on a guard page: the first thread that reads them is held in an
// exception handler until released, half-way through a copy. Put holds a
// producer this way after it has reserved its place in the ring and before
// its record is complete.
class HeldSource {
public:
    explicit HeldSource(DWORD size)
        : m_size(size),
          m_held(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_release(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        m_page = static_cast<BYTE*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        for (DWORD i = 0; i < size; ++i) m_page[i] = static_cast<BYTE>(0xA0 + i);
        DWORD old;
        VirtualProtect(m_page, 4096, PAGE_READWRITE | PAGE_GUARD, &old);
        s_current = this;
        m_handler = AddVectoredExceptionHandler(1, &HeldSource::Handler);
    }
    ~HeldSource() {
        Release();
        RemoveVectoredExceptionHandler(m_handler);
        s_current = nullptr;
        VirtualFree(m_page, 0, MEM_RELEASE);
    }
    const BYTE* data() const { return m_page; }
    DWORD size() const { return m_size; }
    std::vector<BYTE> bytes() const {
        std::vector<BYTE> b(m_size);
        for (DWORD i = 0; i < m_size; ++i) b[i] = static_cast<BYTE>(0xA0 + i);
        return b;
    }
    bool WaitHeld() { return WaitForSingleObject(m_held.get(), 5000) == WAIT_OBJECT_0; }
    void Release() { SetEvent(m_release.get()); }

private:
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
        HeldSource* self = s_current;
        const EXCEPTION_RECORD* rec = info->ExceptionRecord;
        if (!self || rec->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION || rec->NumberParameters < 2)
            return EXCEPTION_CONTINUE_SEARCH;
        const BYTE* at = reinterpret_cast<const BYTE*>(rec->ExceptionInformation[1]);
        if (at < self->m_page || at >= self->m_page + 4096) return EXCEPTION_CONTINUE_SEARCH;
        SetEvent(self->m_held.get());
        WaitForSingleObject(self->m_release.get(), 10000);
        return EXCEPTION_CONTINUE_EXECUTION;  // the guard is gone: the read goes through
    }

    static HeldSource* s_current;
    BYTE* m_page;
    DWORD m_size;
    OwnedHandle m_held, m_release;
    PVOID m_handler;
};
HeldSource* HeldSource::s_current = nullptr;

TEST(TransferBuffer, ARecordStillBeingCopiedInGoesBeforeWhatItsNeighboursPutLater) {
    RecordingBuffer buf;
    HeldSource held(64);
    std::thread slow([&] { EXPECT_TRUE(buf.Put(held.data(), held.size(), 0)); });
    ASSERT_TRUE(held.WaitHeld());
    // This thread's two records land behind the held one: the first in the
    // ring, the second (too large for the ring) in the list.
    ASSERT_TRUE(buf.Put("ring", 4, 0));
    std::vector<BYTE> large(CTransferBuffer::kDefaultRingBytes, 0x33);
    ASSERT_TRUE(buf.Put(large.data(), static_cast<DWORD>(large.size()), 0));
    // A worker that took the list record now would hand it on before "ring".
    testenv::WaitFor([&] { return buf.Count() > 0; }, 300);
    EXPECT_EQ(buf.Count(), 0u) << "nothing may pass the record being copied in";
    held.Release();
    slow.join();
    buf.Stop(FALSE);
    std::vector<Received> got = buf.Records();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, held.bytes());
    EXPECT_EQ(got[1].bytes, Text("ring"));
    EXPECT_EQ(got[2].bytes, large);
    EXPECT_TRUE(got[2].isLast);
}

TEST(TransferBuffer, StopWithoutDiscardWaitsForARecordStillBeingCopiedIn) {
    RecordingBuffer buf;
    HeldSource held(64);
    std::thread slow([&] { EXPECT_TRUE(buf.Put(held.data(), held.size(), 0)); });
    ASSERT_TRUE(held.WaitHeld());
    std::thread stopper([&] { buf.Stop(FALSE); });
    // A worker that ended now would lose the held record.
    testenv::WaitFor([&] { return buf.Count() > 0; }, 300);
    held.Release();
    slow.join();
    stopper.join();
    std::vector<Received> got = buf.Records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, held.bytes());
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
