// The transit relay between plain TCP connections of a connection manager,
// each with a Winsock peer on loopback: its directions run on the completion
// port, so relays add no thread; every byte crosses both ways, in order;
// a half-close ends one direction only; the stop and the closes.
#include "common/CompletionPort.h"
#include "connmgr/ConnectionManager.h"
#include "helpers/ResourceUse.h"
#include "helpers/TcpPeers.h"
#include "helpers/TestEnv.h"
#include "tcp/TcpConnection.h"
#include "tcp/TransmitterConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace tcppeers;

namespace {

std::atomic<int> g_closed{0};

void CALLBACK CountClosed(KSHANDLE, DWORD event, DWORD) {
    if (event == CONN_EVENT_CLOSED) ++g_closed;
}

// A library connection (the relay's side) and the Winsock peer at its far end.
struct Side {
    KSHANDLE handle = 0;
    RawSocket peer;
};

struct Pair {
    Side upper, lower;
    std::unique_ptr<CTransmitterConnection> relay;
};

class RelayOnPort : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        ASSERT_EQ(completionport::Start(), 0u);
        completionport::SetTick(&CTcpConnection::PostQueuedWatches);
    }
    void TearDown() override {
        for (Pair& p : pairs) p.relay.reset();
        pairs.clear();
        cm.Stop();
        completionport::SetTick(nullptr);
        completionport::Stop();
    }
    Side Open() {
        Side s;
        ProtocolParameter rec = {};
        rec.iTypeProtocol = KS_PROTOCOL_TCP;
        wcscpy(rec.szAddress, L"127.0.0.1");
        rec.dwPort = listener.Port();
        EXPECT_EQ(cm.ConnectTo(&rec, FALSE, 1, &s.handle), 0u);
        s.peer = listener.Accept();
        EXPECT_TRUE(s.peer.valid());
        // Established once its idle watch runs: only then the port carries it.
        EXPECT_TRUE(testenv::WaitFor([&] { return cm.OwnRelayDataCalls()->CarriedByPort(s.handle); }, 5000));
        return s;
    }
    void OpenPairs(size_t n) {
        pairs.resize(n);
        for (Pair& p : pairs) {
            p.upper = Open();
            p.lower = Open();
        }
    }
    void MakeRelays() {
        for (Pair& p : pairs) {
            p.relay.reset(new CTransmitterConnection(p.upper.handle, p.lower.handle, cm.OwnRelayDataCalls()));
            EXPECT_TRUE(p.relay->OnPort());
            p.relay->Start();
        }
    }

    CConnectionManager cm;
    RawListener listener;
    std::vector<Pair> pairs;
};

// Sends on one peer while the other end's peer takes it all, both ways at
// once on every relay; the receivers read in small pieces with pauses now
// and then, so the relay's writes meet full sockets.
void CarryBothWays(std::vector<Pair>& pairs, size_t bytes) {
    struct Flow {
        SOCKET from, to;
        std::vector<char> sent, got;
    };
    std::vector<Flow> flows;
    for (size_t i = 0; i < pairs.size(); ++i) {
        flows.push_back(Flow{pairs[i].upper.peer.get(), pairs[i].lower.peer.get(), Pattern(2 * i + 1, bytes), {}});
        flows.push_back(Flow{pairs[i].lower.peer.get(), pairs[i].upper.peer.get(), Pattern(2 * i + 2, bytes), {}});
    }
    std::vector<std::thread> threads;
    for (Flow& f : flows) {
        threads.emplace_back([&f] { RawSendAll(f.from, f.sent.data(), f.sent.size()); });
        threads.emplace_back([&f] {
            std::vector<char> buf(7000);
            for (int round = 0; f.got.size() < f.sent.size(); ++round) {
                std::vector<char> part = RawRecv(f.to, std::min(buf.size(), f.sent.size() - f.got.size()), 10000);
                if (part.empty()) break;
                f.got.insert(f.got.end(), part.begin(), part.end());
                if (round % 64 == 63) Sleep(5);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < flows.size(); ++i) {
        SCOPED_TRACE(i % 2 == 0 ? "upper to lower" : "lower to upper");
        ASSERT_EQ(flows[i].got.size(), flows[i].sent.size()) << "relay " << i / 2;
        EXPECT_EQ(FirstMismatch(flows[i].got, flows[i].sent), -1) << "relay " << i / 2;
    }
}

TEST_F(RelayOnPort, RelaysHoldNoThreadAndCarryEveryByteBothWays) {
    const size_t kRelays = 16;
    OpenPairs(kRelays);
    // The workers the port runs with are there before the baseline.
    const long before = resources::CountThreads();
    ASSERT_GT(before, 0);
    MakeRelays();
    const long withRelays = resources::CountThreads();
    // Two threads a relay would be 32 more; a worker the monitor adds is not one of them.
    EXPECT_LE(withRelays, before + 2) << "threads before " << before << ", with " << kRelays << " relays " << withRelays;
    CarryBothWays(pairs, 1u << 20);
    // A relay that carried data holds no thread either.
    EXPECT_LE(resources::CountThreads(), before + 2);
}

// Made but not started, a relay has nothing out: what the peers send waits
// in the sockets and crosses once the owner starts it.
TEST_F(RelayOnPort, NothingMovesBeforeTheStart) {
    OpenPairs(1);
    Pair& p = pairs[0];
    p.relay.reset(new CTransmitterConnection(p.upper.handle, p.lower.handle, cm.OwnRelayDataCalls()));
    ASSERT_TRUE(p.relay->OnPort());
    const std::vector<char> up = Pattern(14, 3000), down = Pattern(15, 3000);
    ASSERT_TRUE(RawSendAll(p.upper.peer.get(), up.data(), up.size()));
    ASSERT_TRUE(RawSendAll(p.lower.peer.get(), down.data(), down.size()));
    // A relay that pumped early would have carried it long before this.
    EXPECT_TRUE(RawRecv(p.lower.peer.get(), 1, 300).empty());
    EXPECT_TRUE(RawRecv(p.upper.peer.get(), 1, 10).empty());
    p.relay->Start();
    EXPECT_EQ(RawRecv(p.lower.peer.get(), up.size()), up);
    EXPECT_EQ(RawRecv(p.upper.peer.get(), down.size()), down);
}

// Each relay's whole buffer goes out in one write and the next read waits
// for its end: more than a socket holds, on a reader that pauses.
TEST_F(RelayOnPort, ALargeTransferThroughOneRelayArrivesExactly) {
    OpenPairs(1);
    MakeRelays();
    CarryBothWays(pairs, 8u << 20);
}

// The upper peer's half-close ends that direction: the relay says so, its
// side fires CLOSED, and the other direction still carries.
TEST_F(RelayOnPort, AHalfCloseEndsOneDirectionOnly) {
    OpenPairs(1);
    Pair& p = pairs[0];
    g_closed = 0;
    ASSERT_EQ(cm.RegisterConnectionEventsCallback(p.upper.handle, CONN_EVENT_CLOSED, CountClosed, 0), 0u);
    MakeRelays();
    const std::vector<char> up = Pattern(11, 300000), down = Pattern(12, 300000);
    ASSERT_TRUE(RawSendAll(p.upper.peer.get(), up.data(), up.size()));
    EXPECT_FALSE(p.relay->WaitSourceEnded(p.upper.handle, 0));
    shutdown(p.upper.peer.get(), SD_SEND);
    EXPECT_EQ(RawRecv(p.lower.peer.get(), up.size()), up);
    EXPECT_TRUE(p.relay->WaitSourceEnded(p.upper.handle, 5000));
    EXPECT_TRUE(testenv::WaitFor([] { return g_closed.load() == 1; }, 5000));
    EXPECT_FALSE(p.relay->WaitSourceEnded(p.lower.handle, 0));
    ASSERT_TRUE(RawSendAll(p.lower.peer.get(), down.data(), down.size()));
    EXPECT_EQ(RawRecv(p.upper.peer.get(), down.size()), down);
    // The lower peer has not ended: nothing came back for the upper one to end on.
    EXPECT_FALSE(p.relay->WaitSourceEnded(p.lower.handle, 0));
}

// Destroying relays with a read out on every side takes back the reads,
// then closes both sides: each peer sees its end, at once.
TEST_F(RelayOnPort, DestroyingIdleRelaysTakesBackTheirReadsThenClosesBothSides) {
    OpenPairs(4);
    MakeRelays();
    // Data through first, so every direction is back in its next read.
    CarryBothWays(pairs, 4096);
    const DWORD start = GetTickCount();
    for (Pair& p : pairs) p.relay.reset();
    EXPECT_LT(GetTickCount() - start, 2000u);
    for (Pair& p : pairs) {
        EXPECT_TRUE(RawWaitClosed(p.upper.peer.get(), 5000));
        EXPECT_TRUE(RawWaitClosed(p.lower.peer.get(), 5000));
        DWORD state = 0;
        EXPECT_TRUE(testenv::WaitFor([&] { return cm.GetConnectionState(p.upper.handle, &state) != 0; }, 5000));
    }
}

// Relays stopped while both directions carry, some after the host closed
// one of their sides under them: each stop returns, and what every peer got
// is an exact prefix of what its far peer sent, then the end.
TEST_F(RelayOnPort, StopsWhileCarryingLeaveExactPrefixes) {
    const size_t kRelays = 6;
    const size_t kBytes = 4u << 20;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        OpenPairs(kRelays);
        MakeRelays();
        struct Flow {
            SOCKET from, to;
            std::vector<char> sent, got;
        };
        std::vector<Flow> flows;
        for (size_t i = 0; i < kRelays; ++i) {
            flows.push_back(Flow{pairs[i].upper.peer.get(), pairs[i].lower.peer.get(), Pattern(100 + 2 * i, kBytes), {}});
            flows.push_back(Flow{pairs[i].lower.peer.get(), pairs[i].upper.peer.get(), Pattern(101 + 2 * i, kBytes), {}});
        }
        std::vector<std::thread> threads;
        for (Flow& f : flows) {
            // A send fails once its side is closed: the count bounds it.
            threads.emplace_back([&f] { RawSendAll(f.from, f.sent.data(), f.sent.size()); });
            threads.emplace_back([&f] {
                std::vector<char> buf(65536);
                for (;;) {
                    fd_set readable;
                    FD_ZERO(&readable);
                    FD_SET(f.to, &readable);
                    timeval tv = {10, 0};
                    if (select(0, &readable, nullptr, nullptr, &tv) != 1) break;
                    int n = recv(f.to, buf.data(), static_cast<int>(buf.size()), 0);
                    if (n <= 0) break;
                    f.got.insert(f.got.end(), buf.data(), buf.data() + n);
                }
            });
        }
        // Some bytes cross first.
        ASSERT_TRUE(testenv::WaitFor([&] { return !flows.back().got.empty(); }, 10000));
        for (size_t i = 0; i < kRelays; i += 2) cm.CloseConnection(pairs[i].lower.handle);
        const DWORD start = GetTickCount();
        for (Pair& p : pairs) p.relay.reset();
        EXPECT_LT(GetTickCount() - start, 5000u);
        // Every side is closed now; what is not read yet is read to its end.
        for (std::thread& t : threads) t.join();
        for (size_t i = 0; i < flows.size(); ++i) {
            const Flow& f = flows[i];
            ASSERT_LE(f.got.size(), f.sent.size()) << i;
            EXPECT_TRUE(std::equal(f.got.begin(), f.got.end(), f.sent.begin())) << "flow " << i << " is not a prefix";
        }
        pairs.clear();
    }
}

// A lower side whose peer reset takes no more: the write fails, both sides
// close (the upper peer sees its end) and the relay says why.
TEST_F(RelayOnPort, AWriteToAResetSideEndsTheRelayAndClosesBothSides) {
    OpenPairs(1);
    Pair& p = pairs[0];
    MakeRelays();
    linger hard = {1, 0};
    setsockopt(p.lower.peer.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
    p.lower.peer.reset();
    const std::vector<char> up = Pattern(13, 1u << 20);
    // Some of it may be taken before the reset is seen; the rest meets a closed stream.
    RawSendAll(p.upper.peer.get(), up.data(), up.size());
    EXPECT_TRUE(RawWaitClosed(p.upper.peer.get(), 10000));
}

}  // namespace
