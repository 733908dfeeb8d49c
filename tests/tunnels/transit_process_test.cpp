// Transit through the DLL against sessionsvc.exe on the real session pipe:
// a TCP client of the stand-in's transit port in one session reaches a base
// product listener on loopback through the relay and the tunnel of the
// session's physical side; the exports' refusals, bandwidth through the
// service, and a session's end.
#include "TunnelProcessTest.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using namespace tunneltest;
using namespace tcppeers;

namespace {

const DWORD kSessionId = 60;

class TransitProcess : public TunnelProcessTest {
protected:
    void SetUp() override {
        UuidCreate(&virtualGuid);
        UuidCreate(&physicalGuid);
        virtualText = GuidText(virtualGuid);
        physicalText = GuidText(physicalGuid);
        const std::wstring id = std::to_wstring(kSessionId);
        // The session pipe under its real name, served to this process only.
        ASSERT_TRUE(service.Start({L"--client-pid", std::to_wstring(GetCurrentProcessId()), L"--session",
                                   virtualText + L"," + id + L",relay,PC1,2", L"--session",
                                   physicalText + L"," + id + L",relay,PC1,1"}))
            << service.Output();
        ASSERT_EQ(api.KsInit(), 0u);
        // The sessions the relay looks up come with the subscription (sent
        // as soon as the pipe is connected, when it is not yet).
        api.KsStartNotification();
        SessionInfo info;
        ASSERT_TRUE(testenv::WaitFor([&] { return api.KsGetSessionInfoW(&virtualGuid, &info) != FALSE; }, 10000));
        ASSERT_EQ(info.SessionId, kSessionId);
    }
    unsigned short TransitPort() {
        std::string answer;
        if (!service.Command("transit " + Narrow(virtualText), &answer)) return 0;
        size_t at = answer.find('=');
        return at == std::string::npos ? 0 : static_cast<unsigned short>(atoi(answer.c_str() + at + 1));
    }
    // Bytes each way between a client of the transit port and the base listener's peer.
    void ExpectBothWays(SOCKET client, SOCKET base, uint32_t seed) {
        const std::vector<char> up = Pattern(seed, 300000), down = Pattern(seed + 1, 300000);
        ASSERT_TRUE(RawSendAll(client, up.data(), up.size()));
        EXPECT_EQ(FirstMismatch(RawRecv(base, up.size()), up), -1);
        ASSERT_TRUE(RawSendAll(base, down.data(), down.size()));
        EXPECT_EQ(FirstMismatch(RawRecv(client, down.size()), down), -1);
    }

    GUID virtualGuid, physicalGuid;
    std::wstring virtualText, physicalText;
};

TEST_F(TransitProcess, AClientOfTheTransitPortReachesTheBaseProduct) {
    RawListener base;
    SetLastError(0xDEAD);
    ASSERT_TRUE(api.KsListenForTransitConnectionEx(1, virtualGuid, base.Port())) << GetLastError();
    EXPECT_EQ(GetLastError(), 0u);
    const unsigned short transit = TransitPort();
    ASSERT_NE(transit, 0) << service.Output();

    RawSocket client = RawConnect(transit);
    RawSocket peer = base.Accept();
    ASSERT_TRUE(peer.valid());
    // The base product was reached through the physical session's tunnel.
    std::string conns;
    EXPECT_TRUE(testenv::WaitFor([&] {
        return service.Command("conns " + Narrow(physicalText), &conns) &&
               conns.find(":" + std::to_string(base.Port())) != std::string::npos;
    }, 5000)) << conns;
    ExpectBothWays(client.get(), peer.get(), 10);
    // The base product ends the connection: the client's end follows.
    peer.reset();
    EXPECT_TRUE(RawWaitClosed(client.get()));

    // A connect with another port makes that the base product port.
    RawListener next;
    Record rec = LoopbackRecord(next.Port());
    const KSHANDLE h = api.KsConnectTo(rec.get(), TRUE, 1);
    ASSERT_NE(h, 0u) << GetLastError();
    RawSocket own = next.Accept();
    api.KsCloseConnection(h);
    RawSocket client2 = RawConnect(transit);
    RawSocket peer2 = next.Accept();
    ASSERT_TRUE(peer2.valid());
    ExpectBothWays(client2.get(), peer2.get(), 20);
    // The client goes after sending: what it sent still arrives, then the end.
    const std::vector<char> last = Pattern(30, 200000);
    ASSERT_TRUE(RawSendAll(client2.get(), last.data(), last.size()));
    client2.reset();
    EXPECT_EQ(FirstMismatch(RawRecv(peer2.get(), last.size()), last), -1);
    EXPECT_TRUE(RawWaitClosed(peer2.get()));
}

// A transit connection whose physical side cannot be reached (the base
// product closed its listener) closes alone. Its ten attempts run on a thread
// of their own and hold no lookup lock: a relay already up on the same
// physical side keeps its pace all through them and is still up after them,
// and another relay's close crosses to its far end meanwhile (the session's
// event thread delivers it).
TEST_F(TransitProcess, AFailedPhysicalConnectClosesOnlyItsOwnTransitConnection) {
    auto base = std::make_unique<RawListener>();
    ASSERT_TRUE(api.KsListenForTransitConnectionEx(1, virtualGuid, base->Port())) << GetLastError();
    const unsigned short transit = TransitPort();
    ASSERT_NE(transit, 0) << service.Output();
    RawSocket clientA = RawConnect(transit);
    RawSocket peerA = base->Accept();
    ASSERT_TRUE(peerA.valid());
    RawSocket clientC = RawConnect(transit);
    RawSocket peerC = base->Accept();
    ASSERT_TRUE(peerC.valid());
    auto round = [&](int i) -> DWORD {
        const std::vector<char> out = Pattern(static_cast<uint32_t>(100 + i), 64);
        const DWORD start = GetTickCount();
        if (!RawSendAll(clientA.get(), out.data(), out.size())) return 0xFFFFFFFFu;
        const std::vector<char> there = RawRecv(peerA.get(), out.size(), 20000);
        if (there != out || !RawSendAll(peerA.get(), there.data(), there.size())) return 0xFFFFFFFFu;
        if (RawRecv(clientA.get(), out.size(), 20000) != out) return 0xFFFFFFFFu;
        return GetTickCount() - start;
    };
    ASSERT_LT(round(0), 5000u);
    ExpectBothWays(clientC.get(), peerC.get(), 60);

    // The base product stops listening; another transit client arrives.
    base.reset();
    RawSocket clientB = RawConnect(transit);
    ASSERT_TRUE(clientB.valid());
    std::atomic<bool> bClosed{false};
    std::thread watchB([&] { bClosed = RawWaitClosed(clientB.get(), 30000); });
    const DWORD start = GetTickCount();
    DWORD slowest = 0;
    int rounds = 0;
    bool cClosedMeanwhile = false;
    // Relay A's rounds while B's physical side is being tried (about 9 s);
    // C's client goes after 2 s of them.
    while (GetTickCount() - start < 8000 && slowest != 0xFFFFFFFFu) {
        slowest = std::max(slowest, round(++rounds));
        if (clientC.valid() && GetTickCount() - start >= 2000) {
            clientC.reset();
            cClosedMeanwhile = RawWaitClosed(peerC.get(), 3000) && !bClosed.load();
        }
    }
    watchB.join();
    printf("B closed after %lu ms; relay A meanwhile: %d rounds, slowest %lu ms\n",
           static_cast<unsigned long>(GetTickCount() - start), rounds, static_cast<unsigned long>(slowest));
    EXPECT_TRUE(bClosed.load()) << "the transit connection that cannot be relayed stayed open";
    EXPECT_LT(slowest, 1000u) << "relay A stopped while B's physical side was tried";
    EXPECT_TRUE(cClosedMeanwhile) << "relay C's close waited for B's attempts";
    // A is still relayed, both ways, and neither of its ends was closed.
    EXPECT_LT(round(rounds + 1), 5000u) << "relay A was closed with B";
    ExpectBothWays(clientA.get(), peerA.get(), 50);
}

TEST_F(TransitProcess, RefusalsBandwidthAndTheSessionsEnd) {
    auto alias = reinterpret_cast<decltype(&KsListenForTransitConnection)>(api.Raw("ListenForTransitConnection"));
    EXPECT_FALSE(api.KsListenForTransitConnectionEx(2, virtualGuid, 7000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // No transit port yet (KsConnectToEx gives it).
    EXPECT_FALSE(api.KsListenForTransitConnection(1, virtualGuid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(alias(1, virtualGuid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0xBEEF);
    EXPECT_FALSE(api.KsSetBandwidthLimit(3, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_CONNECTED));

    // KsConnectToEx names the base product port and the transit port.
    RawListener base;
    Record rec = LoopbackRecord(base.Port());
    const KSHANDLE h = api.KsConnectToEx(rec.get(), TRUE, 1, 7100);
    ASSERT_NE(h, 0u) << GetLastError();
    RawSocket own = base.Accept();
    ASSERT_TRUE(alias(1, virtualGuid)) << GetLastError();
    EXPECT_EQ(GetLastError(), 0u);
    std::string answer;
    ASSERT_TRUE(service.Command("transit " + Narrow(virtualText), &answer));
    ASSERT_EQ(answer.rfind("ok 7100=", 0), 0u) << answer;
    RawSocket client = RawConnect(TransitPort());
    RawSocket peer = base.Accept();
    ASSERT_TRUE(peer.valid());
    ExpectBothWays(client.get(), peer.get(), 40);

    // Both sessions have a tunnel manager now: the limit goes through the one
    // whose GUID text sorts first, and only through it.
    SetLastError(0xBEEF);
    ASSERT_TRUE(api.KsSetBandwidthLimit(3, 1000));
    EXPECT_EQ(GetLastError(), 0xBEEFu);
    const std::wstring& firstText = virtualText < physicalText ? virtualText : physicalText;
    const std::wstring& secondText = virtualText < physicalText ? physicalText : virtualText;
    EXPECT_TRUE(testenv::WaitFor([&] {
        return service.Command("bandwidth " + Narrow(firstText), &answer) && answer == "ok 3=1000";
    }, 5000)) << answer;
    ASSERT_TRUE(service.Command("bandwidth " + Narrow(secondText), &answer));
    EXPECT_EQ(answer, "ok");
    // A TCP handle has no tunnel to carry a limit.
    EXPECT_FALSE(api.KsSetBandwidthLimitPerSession(h, 5));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    api.KsCloseConnection(h);

    // The virtual session ends: the base product's end of the transit
    // connection closes, and the client's with the session's pipe.
    ASSERT_TRUE(service.Command("disconnect " + Narrow(virtualText), &answer)) << answer;
    EXPECT_TRUE(RawWaitClosed(peer.get()));
    EXPECT_TRUE(RawWaitClosed(client.get()));
}

}  // namespace
