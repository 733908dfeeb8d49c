// 64 tunnels in 4 sessions of sessionsvc.exe, 16 MiB each way per tunnel at
// the same time, every byte checked against what its sender made.
#include "TunnelProcessTest.h"

#include <psapi.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tunneltest;
using namespace tcppeers;

namespace {

const unsigned kSessions = 4;
const unsigned kPerSession = 16;
// Keep this a multiple of kBlock: the senders write kBytes / kBlock whole blocks, here 256, and a
// remainder would leave the readers waiting for bytes that are never sent.
const size_t kBytes = 16u * 1024 * 1024;
const size_t kBlock = 64 * 1024;

// Block b of the stream with this seed: the same bytes wherever it is made.
void MakeBlock(unsigned seed, size_t b, char* out, size_t n) {
    // A xorshift generator, whose state must not be zero or it would stay zero. The + 1 takes care
    // of seed 0, block 0, which tunnel 0 uses: the state starts at 1.
    uint32_t x = seed * 2654435761u ^ static_cast<uint32_t>(b * 40503u + 1);
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
}

// Checks a stream block by block as it arrives.
class StreamCheck {
public:
    explicit StreamCheck(unsigned seed) : m_seed(seed), m_want(kBlock) {}
    // Takes pieces of any size. With 65000 bytes seen and 1000 more arriving, the first 536 finish
    // block 0, then block 1 is made and 464 are compared with its start. A mismatch returns false
    // without counting the piece that differed.
    bool Add(const char* p, size_t n) {
        while (n > 0) {
            if (m_at % kBlock == 0) MakeBlock(m_seed, m_at / kBlock, m_want.data(), kBlock);
            const size_t in = m_at % kBlock, take = std::min(n, kBlock - in);
            if (memcmp(p, m_want.data() + in, take) != 0) return false;
            p += take;
            n -= take;
            m_at += take;
        }
        return true;
    }
    size_t Seen() const { return m_at; }

private:
    unsigned m_seed;
    std::vector<char> m_want;
    size_t m_at = 0;
};

class Volume : public TunnelProcessTest {};

TEST_F(Volume, SixtyFourTunnelsInFourSessionsSixteenMiBEachWay) {
    std::vector<std::wstring> guids;
    for (unsigned s = 0; s < kSessions; ++s) guids.push_back(FreshGuidText());
    StartService(guids);
    RawListener server;
    const unsigned total = kSessions * kPerSession;

    // The far ends: each reads its tunnel's index, then sends and checks 16 MiB.
    std::atomic<int> serverBad{0}, serverDone{0};
    // Only the acceptor adds to this vector, so it may be read once the acceptor has been joined.
    std::vector<std::thread> farEnds;
    std::thread acceptor([&] {
        for (unsigned i = 0; i < total; ++i) {
            RawSocket s = server.Accept(30000);
            if (!s.valid()) {
                ++serverBad;
                return;
            }
            // Shared, because the reading thread and its sender both use the socket after this
            // loop pass has ended.
            auto sock = std::make_shared<RawSocket>(std::move(s));
            farEnds.emplace_back([&, sock] {
                // The index selects the seeds of both directions, so the order of accepting
                // doesn't matter. It is sent only after all tunnels are open, so this wait also
                // spans the remaining opens.
                std::vector<char> idx = RawRecv(sock->get(), 4, 30000);
                if (idx.size() != 4) {
                    ++serverBad;
                    return;
                }
                unsigned index;
                memcpy(&index, idx.data(), 4);
                // Sending has its own thread: if both ends sent everything before reading, full
                // buffers could block them both.
                std::thread sender([&, sock, index] {
                    std::vector<char> block(kBlock);
                    for (size_t b = 0; b < kBytes / kBlock; ++b) {
                        // Seeds 1000 to 1063 go down and 0 to 63 go up, so no two streams share a
                        // seed.
                        MakeBlock(1000 + index, b, block.data(), kBlock);
                        if (!RawSendAll(sock->get(), block.data(), kBlock)) {
                            ++serverBad;
                            return;
                        }
                    }
                });
                StreamCheck check(index);
                std::vector<char> buf(kBlock);
                while (check.Seen() < kBytes) {
                    int n = recv(sock->get(), buf.data(), static_cast<int>(buf.size()), 0);
                    if (n <= 0 || !check.Add(buf.data(), n)) {
                        ++serverBad;
                        // Leaves the loop instead of returning, because the sender must still be
                        // joined. serverDone therefore counts ends that finished, including bad
                        // ones.
                        break;
                    }
                }
                sender.join();
                ++serverDone;
            });
        }
    });

    std::vector<KSHANDLE> handles(total);
    for (unsigned i = 0; i < total; ++i) {
        // Sixteen tunnels in a row share a session: tunnel 17 uses guids[1].
        Record rec = Endpoint(guids[i / kPerSession], server.Port());
        handles[i] = api.KsConnectTo(rec.get(), FALSE, 1);
        ASSERT_NE(handles[i], 0u) << "tunnel " << i << ": " << GetLastError();
    }
    const DWORD start = GetTickCount();
    std::atomic<int> libBad{0};
    std::atomic<unsigned long long> received{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < total; ++i) {
        workers.emplace_back([&, i] {
            std::vector<char> block(4 + kBlock);
            memcpy(block.data(), &i, 4);
            DWORD n = 4;
            if (!api.KsWriteData(handles[i], block.data(), &n, 0)) ++libBad;
            for (size_t b = 0; b < kBytes / kBlock; ++b) {
                MakeBlock(i, b, block.data(), kBlock);
                // Set again for each call, since n also returns the count written.
                n = kBlock;
                if (!api.KsWriteData(handles[i], block.data(), &n, 0) || n != kBlock) {
                    ++libBad;
                    return;
                }
            }
        });
        workers.emplace_back([&, i] {
            StreamCheck check(1000 + i);
            std::vector<char> buf(256 * 1024);
            while (check.Seen() < kBytes) {
                // Asks for no more than is still due, so the last read ends exactly at kBytes.
                DWORD n = static_cast<DWORD>(std::min(buf.size(), kBytes - check.Seen()));
                if (!api.KsReadData(handles[i], buf.data(), &n, 30000) || !check.Add(buf.data(), n)) {
                    ++libBad;
                    return;
                }
                received += n;
            }
        });
    }
    // Workers first, then the acceptor, after which farEnds no longer grows and can be walked. The
    // counters are read once all threads have ended.
    for (std::thread& t : workers) t.join();
    acceptor.join();
    for (std::thread& t : farEnds) t.join();
    const DWORD took = GetTickCount() - start;
    EXPECT_EQ(libBad.load(), 0) << "a tunnel's bytes differed, or a call failed";
    EXPECT_EQ(serverBad.load(), 0) << "a farEnds end's bytes differed, or it failed";
    EXPECT_EQ(serverDone.load(), static_cast<int>(total));
    EXPECT_EQ(received.load(), static_cast<unsigned long long>(total) * kBytes);
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof(pmc);
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc));
    // The rate uses decimal megabytes and counts both directions: 64 tunnels make about 2147 MB,
    // so 10000 ms would print 214.7 MB/s.
    printf("%u tunnels x %zu MiB each way in %lu ms (%.1f MB/s both ways together); peak private bytes %lu MiB\n", total,
           kBytes >> 20, static_cast<unsigned long>(took), 2.0 * total * kBytes / 1e6 / (took / 1000.0),
           static_cast<unsigned long>(pmc.PeakPagefileUsage >> 20));
    for (KSHANDLE h : handles) api.KsCloseConnection(h);
}

}  // namespace
