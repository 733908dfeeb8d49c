// Many connections at once from many threads. KsCleanUp with calls blocked
// inside the library is in shutdown_test.cpp.
#include "tcp/TcpTestFixture.h"

#include <atomic>

using namespace tcppeers;

// Sixteen threads share 64 open pairs by stride, four pairs each, so no two threads touch the same
// connection. Each thread moves its pairs forward together, one chunk both ways at a time, and
// compares what arrives; in all 32 MiB cross the library. Results are gathered after the join.
TEST_F(TcpTest, SixtyFourConnectionsTransferFromSixteenThreads) {
    const int kConnections = 64;
    const int kThreads = 16;
    const size_t kPerDirection = 256 * 1024;
    // Must divide kPerDirection, here into 16 chunks, or the last slice would run past the
    // pattern's end.
    const size_t kChunk = 16 * 1024;

    ListenerWithPairs opened = OpenPairs(kConnections);
    ASSERT_EQ(opened.pairs.size(), static_cast<size_t>(kConnections));
    auto& pairs = opened.pairs;

    std::atomic<int> failures{0};
    // One slot per thread, so writing needs no lock.
    std::vector<std::string> problems(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int> mine;
            // Thread 3, for example, takes connections 3, 19, 35 and 51.
            for (int i = t; i < kConnections; i += kThreads) mine.push_back(i);
            for (size_t offset = 0; offset < kPerDirection; offset += kChunk) {
                for (int i : mine) {
                    // Each direction of each connection has its own byte sequence.
                    std::vector<char> up = Pattern(1000 + i, kPerDirection);
                    std::vector<char> down = Pattern(2000 + i, kPerDirection);
                    std::vector<char> upChunk(up.begin() + offset, up.begin() + offset + kChunk);
                    std::vector<char> downChunk(down.begin() + offset, down.begin() + offset + kChunk);
                    std::vector<char> gotUp, gotDown;
                    // Both ends write before either reads, on one thread, so a much larger chunk
                    // could block with nobody reading.
                    DWORD e1 = WriteAll(pairs[i].first, upChunk.data(), kChunk);
                    DWORD e2 = WriteAll(pairs[i].second, downChunk.data(), kChunk);
                    DWORD e3 = ReadExactly(pairs[i].second, kChunk, &gotUp);
                    DWORD e4 = ReadExactly(pairs[i].first, kChunk, &gotDown);
                    if (e1 || e2 || e3 || e4 || gotUp != upChunk || gotDown != downChunk) {
                        ++failures;
                        // Four zeros after the offset mean the calls succeeded but the bytes
                        // differed.
                        problems[t] = "connection " + std::to_string(i) + " at " + std::to_string(offset) + ": " +
                                      std::to_string(e1) + "/" + std::to_string(e2) + "/" + std::to_string(e3) + "/" +
                                      std::to_string(e4);
                        return;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (const auto& p : problems) EXPECT_TRUE(p.empty()) << p;

    for (auto& p : pairs) {
        api.KsCloseConnection(p.first);
        EXPECT_EQ(GetLastError(), 0u);
        api.KsCloseConnection(p.second);
        EXPECT_EQ(GetLastError(), 0u);
    }
}
