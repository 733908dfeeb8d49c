// What the caller sees once the process has no room for another thread:
// nothing crashes, connections need no thread (a listen, a connect, an
// accept all work), and connections can still be closed to make room.
#include "helpers/ResourceUse.h"
#include "tcp/TcpTestFixture.h"

#include <process.h>

using namespace tcppeers;

namespace {

// Host threads that wait until released, started until no more start.
class ThreadFiller {
public:
    ThreadFiller() : m_release(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~ThreadFiller() { Release(); }

    // Starts threads until the system refuses one; the error it gave.
    DWORD FillUp() {
        for (;;) {
            HANDLE h = CreateThread(nullptr, 64 * 1024, Wait, m_release, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
            if (h == nullptr) return GetLastError();
            m_threads.push_back(h);
            if (m_threads.size() > 100000) return 0;  // no limit found
        }
    }
    size_t Count() const { return m_threads.size(); }
    void Release() {
        SetEvent(m_release);
        for (HANDLE h : m_threads) {
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
        m_threads.clear();
    }

private:
    static DWORD WINAPI Wait(void* release) {
        WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
        return 0;
    }
    HANDLE m_release;
    std::vector<HANDLE> m_threads;
};

}  // namespace

TEST_F(TcpTest, AtTheThreadLimitCallsAreRefusedWithAReasonAndClosesStillWork) {
    const long base = resources::Now().threads;
    ListenerWithPairs opened = OpenPairs(3);
    ASSERT_EQ(opened.pairs.size(), 3u);
    // Threads parked after their jobs would serve the calls below: the limit
    // is met once none is left (listeners and connections have none).
    ASSERT_TRUE(testenv::WaitFor([&] { return resources::Now().threads == base; }, 30000))
        << resources::Now().threads << " threads, " << base << " before the connections";
    const KSHANDLE listener = opened.listener;
    const unsigned short port = opened.port;
    auto& pairs = opened.pairs;
    Record rec = LoopbackRecord(port);
    Record elsewhere = LoopbackRecord(testenv::FreeTcpPort());
    const unsigned short newPort = testenv::FreeTcpPort();
    Record newListen = LoopbackRecord(newPort);

    ThreadFiller filler;
    const DWORD fillError = filler.FillUp();
    const size_t filled = filler.Count();
    ASSERT_NE(fillError, 0u) << "no thread limit found after " << filled << " threads";

    // A listen, a connect and an accept need no thread and work, and the new
    // listener accepts too. (The connect goes to a port nobody listens on, so
    // the accept below takes the raw connection.)
    SetLastError(0xDEAD);
    KSHANDLE c = api.KsConnectTo(elsewhere.get(), TRUE, 1);
    const DWORD connectError = GetLastError();
    SetLastError(0xDEAD);
    KSHANDLE l = api.KsListenFromW(newListen.get());
    const DWORD listenError = GetLastError();
    RawSocket waiting = RawConnect(port);
    SetLastError(0xDEAD);
    KSHANDLE a = api.KsGetConnectionHandle(listener);
    const DWORD acceptError = GetLastError();
    KSHANDLE fromNew = 0;
    DWORD newAcceptError = 0;
    RawSocket toNew;
    if (l != 0) {
        toNew = RawConnect(newPort);
        SetLastError(0xDEAD);
        fromNew = api.KsGetConnectionHandle(l);
        newAcceptError = GetLastError();
    }

    // Closing makes room even though no thread can start.
    std::vector<DWORD> closeErrors;
    for (KSHANDLE h : {a, c, fromNew, l}) {
        if (h == 0) continue;
        api.KsCloseConnection(h);
        closeErrors.push_back(GetLastError());
    }
    for (auto& p : pairs) {
        api.KsCloseConnection(p.first);
        closeErrors.push_back(GetLastError());
        api.KsCloseConnection(p.second);
        closeErrors.push_back(GetLastError());
    }
    DWORD state = 0;
    const BOOL stillThere = api.KsGetConnectionState(pairs[0].first, &state);
    const DWORD stateError = GetLastError();
    // The closes ran although no thread could start: the raw peers see their ends.
    const bool peerSawEnd = a == 0 || RawWaitClosed(waiting.get(), 10000);
    const bool newPeerSawEnd = fromNew == 0 || RawWaitClosed(toNew.get(), 10000);
    filler.Release();

    std::printf("%zu host threads filled the process (then %lu); connect %lu; listen %lu; accept %lu; its accept %lu\n",
                filled, static_cast<unsigned long>(fillError), static_cast<unsigned long>(connectError),
                static_cast<unsigned long>(listenError), static_cast<unsigned long>(acceptError),
                static_cast<unsigned long>(newAcceptError));
    EXPECT_NE(c, 0u) << "connect refused with " << connectError;
    EXPECT_EQ(connectError, 0u);
    EXPECT_NE(l, 0u) << "listen refused with " << listenError;
    EXPECT_EQ(listenError, 0u);
    EXPECT_NE(fromNew, 0u) << "the new listener's accept refused with " << newAcceptError;
    EXPECT_EQ(newAcceptError, 0u);
    EXPECT_NE(a, 0u) << "accept refused with " << acceptError;
    EXPECT_EQ(acceptError, 0u);
    for (DWORD e : closeErrors) EXPECT_EQ(e, 0u) << "a close was refused at the thread limit";
    EXPECT_TRUE(peerSawEnd) << "the accepted connection closed at the thread limit never ended";
    EXPECT_TRUE(newPeerSawEnd) << "the new listener's connection closed at the thread limit never ended";
    EXPECT_FALSE(stillThere);
    EXPECT_EQ(stateError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // With room again everything works as before.
    KSHANDLE again = ConnectAndWait(port, &NewRecorder());
    EXPECT_NE(again, 0u);
    KSHANDLE accepted = api.KsGetConnectionHandle(listener);
    EXPECT_NE(accepted, 0u);
    std::vector<char> data = Pattern(7, 1000), got;
    EXPECT_EQ(WriteAll(again, data.data(), data.size()), 0u);
    EXPECT_EQ(ReadExactly(accepted, data.size(), &got), 0u);
    EXPECT_EQ(got, data);
}
