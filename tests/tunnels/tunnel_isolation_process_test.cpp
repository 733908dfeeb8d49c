// Through the DLL against sessionsvc.exe: what one session's tunnel calls
// may hold up (only that session), what KsCleanUp waits for when a service
// stops taking bytes, the codes a tunnel call answers, and host records whose
// text has no end within its field.
#include "TunnelProcessTest.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using namespace tunneltest;
using namespace tcppeers;

namespace {

// One 64-byte echo round through a tunnel connection: ms, or a large figure
// when the round failed.
DWORD EchoRound(KSHANDLE conn, int round) {
    const std::vector<char> out = Pattern(static_cast<uint32_t>(round), 64);
    const DWORD start = GetTickCount();
    if (WriteAll(conn, out.data(), out.size()) != 0) return 0xFFFFFFFFu;
    std::vector<char> back;
    if (ReadExactly(conn, out.size(), &back, 20000) != 0 || back != out) return 0xFFFFFFFFu;
    return GetTickCount() - start;
}

class Isolation : public TunnelProcessTest {
protected:
    // A tunnel connection of session echoText to a TCP echo server.
    KSHANDLE OpenEcho(const std::wstring& echoText) {
        echo = RawEchoOnce(&echoServer);
        Record rec = Endpoint(echoText, echoServer.Port());
        const KSHANDLE conn = api.KsConnectTo(rec.get(), FALSE, 1);
        EXPECT_NE(conn, 0u) << GetLastError();
        return conn;
    }
    void TearDown() override {
        TunnelProcessTest::TearDown();
        if (echo.joinable()) echo.join();
    }

    RawListener echoServer;
    std::thread echo;
};

// Writes 64 KiB at a time on a thread until a write fails; blocked once it
// is inside a write and no write has finished for half a second.
class BlockingWriter {
public:
    explicit BlockingWriter(KSHANDLE conn) : m_chunk(Pattern(7, 64 * 1024)) {
        m_thread = std::thread([this, conn] {
            DllApi& api = DllApi::Get();
            for (int i = 0; i < 400; ++i) {
                DWORD n = static_cast<DWORD>(m_chunk.size());
                m_inWrite = true;
                const BOOL ok = api.KsWriteData(conn, m_chunk.data(), &n, 0);
                const DWORD code = GetLastError();
                m_inWrite = false;
                if (!ok) {
                    m_code = code;
                    m_endedAt = GetTickCount();
                    m_failed = true;
                    return;
                }
                ++m_finished;
            }
        });
    }
    ~BlockingWriter() { Join(); }
    bool WaitUntilBlocked() {
        int seen = -1;
        DWORD quietSince = GetTickCount();
        return testenv::WaitFor([&] {
            if (m_finished.load() != seen) {
                seen = m_finished.load();
                quietSince = GetTickCount();
            }
            return m_failed.load() || (m_inWrite.load() && GetTickCount() - quietSince >= 500);
        }, 20000) && !m_failed.load();
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    int Finished() const { return m_finished.load(); }
    bool Failed() const { return m_failed.load(); }
    DWORD Code() const { return m_code.load(); }
    DWORD EndedAt() const { return m_endedAt.load(); }

private:
    const std::vector<char> m_chunk;
    std::atomic<int> m_finished{0};
    std::atomic<bool> m_inWrite{false}, m_failed{false};
    std::atomic<DWORD> m_code{0}, m_endedAt{0};
    std::thread m_thread;
};

// One session's slow call (the service silent, no pipe at all, a port that
// refuses every attempt) leaves another session's tunnels alone: its echo
// rounds keep their pace (a few ms) all through the call.
TEST_F(Isolation, OneSessionsSlowCallsLeaveAnotherSessionsTunnelsAlone) {
    const std::wstring slow = FreshGuidText(), other = FreshGuidText(), absent = FreshGuidText();
    StartService({slow, other});
    const KSHANDLE conn = OpenEcho(other);
    ASSERT_NE(conn, 0u);
    ASSERT_LT(EchoRound(conn, 0), 5000u);
    unsigned short refusing = 0;
    {
        RawListener gone;
        refusing = gone.Port();
    }
    struct Case {
        const char* what;
        const char* silent;  // what the slow session's service leaves unanswered
        std::function<void()> call;
        // Ends a call that would wait for its full limit; null: it ends by itself.
        bool releaseByDrop;
    };
    const Case cases[] = {
        {"synchronous connect to a silent service", "open",
         [&] {
             Record rec = Endpoint(slow, 80);
             api.KsConnectTo(rec.get(), FALSE, 1);
         },
         true},
        {"listen on a silent service", "listen",
         [&] {
             Record rec = Endpoint(slow, 3389);
             api.KsListenFromW(rec.get());
         },
         true},
        {"connect to a session with no pipe", "none",
         [&] {
             Record rec = Endpoint(absent, 80);
             api.KsConnectTo(rec.get(), FALSE, 1);
         },
         false},
        {"5 attempts on a port that refuses", "none",
         [&] {
             Record rec = Endpoint(slow, refusing);
             api.KsConnectTo(rec.get(), FALSE, 5);
         },
         false},
    };
    int round = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(service.Command("silent " + Narrow(slow) + " " + c.silent));
        std::atomic<bool> done{false};
        const DWORD start = GetTickCount();
        std::thread caller([&] {
            c.call();
            done = true;
        });
        DWORD slowest = 0;
        int rounds = 0;
        // Rounds while the call is in flight: 1.5 s of them for a call that
        // would otherwise wait for its whole limit, all of it for the others.
        while (!done.load() && !(c.releaseByDrop && GetTickCount() - start >= 1500)) {
            slowest = std::max(slowest, EchoRound(conn, round++));
            ++rounds;
        }
        const bool stillInFlight = !done.load();
        if (c.releaseByDrop) {
            ASSERT_TRUE(service.Command("drop-tunnels " + Narrow(slow)));
        }
        caller.join();
        const DWORD took = GetTickCount() - start;
        printf("%s: %lu ms, %d echo rounds of the other session, slowest %lu ms\n", c.what,
               static_cast<unsigned long>(took), rounds, static_cast<unsigned long>(slowest));
        EXPECT_TRUE(!c.releaseByDrop || stillInFlight) << "the call ended before its rounds were taken";
        EXPECT_GE(rounds, 5);
        // The fault held the other session for the whole call: 3 s at the
        // least (a session with no pipe), 31 s at the most. A round here is
        // 2 to 60 ms, and up to 400 ms under WoW64 on a busy machine.
        EXPECT_LT(slowest, 1000u) << "another session's tunnel waited for this session's call";
    }
    ASSERT_TRUE(service.Command("silent " + Narrow(slow) + " none"));
    api.KsCloseConnection(conn);
}

// A service that stops taking bytes: a host write blocked on its tunnel ends
// with 1627 as KsCleanUp begins, and KsCleanUp does not wait for the bytes
// the service will never take. With the service taking them, KsCleanUp
// stays quick.
TEST_F(Isolation, CleanUpWakesABlockedTunnelWriteAndLeavesAStalledServiceBehind) {
    const std::wstring g = FreshGuidText();
    StartService({g});
    const KSHANDLE conn = OpenEcho(g);
    ASSERT_NE(conn, 0u);
    ASSERT_TRUE(service.Command("stall " + Narrow(g) + " on"));
    BlockingWriter writer(conn);
    ASSERT_TRUE(writer.WaitUntilBlocked()) << "no write blocked on the stalled service: " << writer.Code();
    printf("writes taken before the service stalled for good: %d x 64 KiB\n", writer.Finished());
    const DWORD start = GetTickCount();
    api.KsCleanUp();
    const DWORD cleanup = GetTickCount() - start;
    writer.Join();
    printf("KsCleanUp with a stalled service: %lu ms; the blocked write ended %lu ms after it began\n",
           static_cast<unsigned long>(cleanup), static_cast<unsigned long>(writer.EndedAt() - start));
    ASSERT_TRUE(writer.Failed());
    EXPECT_EQ(writer.Code(), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
    EXPECT_LT(writer.EndedAt() - start, 1000u) << "the blocked write waited for its own limit";
    EXPECT_LT(cleanup, 5000u) << "KsCleanUp waited for bytes the service never takes";
    ASSERT_TRUE(service.Command("stall " + Narrow(g) + " off"));

    // Traffic flowing: bytes written, taken and echoed, then KsCleanUp.
    ASSERT_EQ(api.KsInit(), 0u);
    RawListener flowing;
    std::thread flowingEcho = RawEchoOnce(&flowing);
    Record rec = Endpoint(g, flowing.Port());
    const KSHANDLE busy = api.KsConnectTo(rec.get(), FALSE, 1);
    ASSERT_NE(busy, 0u) << GetLastError();
    const std::vector<char> chunk = Pattern(9, 64 * 1024);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(WriteAll(busy, chunk.data(), chunk.size()), 0u);
    const DWORD busyStart = GetTickCount();
    api.KsCleanUp();
    const DWORD busyCleanup = GetTickCount() - busyStart;
    printf("KsCleanUp with traffic flowing: %lu ms\n", static_cast<unsigned long>(busyCleanup));
    EXPECT_LT(busyCleanup, 2000u);
    flowingEcho.join();
}

// A connect or listen already waiting for a silent service's answer when
// KsCleanUp begins ends at once with 1627, not after its own 30 s or 10 s,
// and KsCleanUp does not wait for it either.
TEST_F(Isolation, CleanUpWakesATunnelCallWaitingForASilentService) {
    const std::wstring texts[] = {FreshGuidText(), FreshGuidText()};
    StartService({texts[0], texts[1]});
    struct Case {
        const char* what;
        const char* silent;
        DWORD port;
        bool listen;
    };
    const Case cases[] = {{"synchronous connect", "open", 80, false}, {"listen", "listen", 3389, true}};
    for (size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        const std::wstring& g = texts[i];
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(service.Command("silent " + Narrow(g) + " " + c.silent));
        Record rec = Endpoint(g, c.port);
        std::atomic<bool> done{false};
        std::atomic<DWORD> code{0}, endedAt{0};
        std::atomic<KSHANDLE> handle{0};
        std::thread caller([&] {
            handle = c.listen ? api.KsListenFromW(rec.get()) : api.KsConnectTo(rec.get(), FALSE, 1);
            code = GetLastError();
            endedAt = GetTickCount();
            done = true;
        });
        // The request reached the service, which will not answer it.
        const bool asked = testenv::WaitFor([&] {
            std::string answer;
            return service.Command("traffic " + Narrow(g), &answer) && answer.find("frames=0") == std::string::npos;
        }, 10000);
        const bool waiting = !done.load();
        const DWORD start = GetTickCount();
        api.KsCleanUp();
        const DWORD cleanup = GetTickCount() - start;
        caller.join();
        printf("%s waiting for a silent service: KsCleanUp %lu ms, the call ended %lu ms after it began, code %lu\n",
               c.what, static_cast<unsigned long>(cleanup), static_cast<unsigned long>(endedAt - start),
               static_cast<unsigned long>(code));
        ASSERT_TRUE(asked);
        ASSERT_TRUE(waiting) << "the call ended before KsCleanUp";
        EXPECT_EQ(handle.load(), 0u);
        EXPECT_EQ(code.load(), static_cast<DWORD>(ERROR_FUNCTION_FAILED));
        EXPECT_LT(endedAt - start, 1000u) << "the call waited for its own limit";
        EXPECT_LT(cleanup, 2000u);
        ASSERT_TRUE(service.Command("silent " + Narrow(g) + " none"));
        ASSERT_EQ(api.KsInit(), 0u);
    }
}

// The codes a tunnel call answers where TCP has one, and a write that the
// service's end cut short.
TEST_F(Isolation, TunnelCallsAnswerTheCodesOfTheReference) {
    const std::wstring g = FreshGuidText();
    StartService({g});
    const KSHANDLE conn = OpenEcho(g);
    ASSERT_NE(conn, 0u);
    char buf[16];
    DWORD n = 0;
    SetLastError(0xDEAD);
    EXPECT_FALSE(api.KsReadData(conn, buf, &n, 100)) << "a read with no room";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    n = sizeof(buf);
    EXPECT_FALSE(api.KsReadData(conn, nullptr, &n, 100)) << "a read with no buffer";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    SetLastError(0xDEAD);
    EXPECT_EQ(api.KsGetConnectionHandle(conn), 0u) << "an accept on a connection";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEINVAL));

    // A write blocked on a stalled service when the service dies.
    ASSERT_TRUE(service.Command("stall " + Narrow(g) + " on"));
    BlockingWriter writer(conn);
    ASSERT_TRUE(writer.WaitUntilBlocked()) << "a write failed before the service went: " << writer.Code();
    service.Kill();
    writer.Join();
    ASSERT_TRUE(writer.Failed());
    const DWORD listed[] = {ERROR_FILE_NOT_FOUND, ERROR_NOT_CONNECTED};
    EXPECT_NE(std::find(std::begin(listed), std::end(listed), writer.Code()), std::end(listed))
        << "a write cut short by the service's end answered " << writer.Code();
    DWORD m = 4;
    EXPECT_FALSE(api.KsWriteData(conn, "late", &m, 0));
    EXPECT_NE(std::find(std::begin(listed), std::end(listed), GetLastError()), std::end(listed)) << GetLastError();
}

// A host-filled record whose text does not end within its field, sitting
// right before a page that cannot be read: refused with 87, never read past.
TEST_F(Isolation, RecordTextWithoutItsEndIsRefusedUnread) {
    ASSERT_EQ(api.KsInit(), 0u);
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    BYTE* pages = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(pages + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old));
    ProtocolParameter* rec = reinterpret_cast<ProtocolParameter*>(pages + si.dwPageSize - sizeof(ProtocolParameter));
    struct Case {
        const char* what;
        std::function<KSHANDLE()> call;
    };
    const Case calls[] = {
        {"KsConnectTo", [&] { return api.KsConnectTo(rec, TRUE, 1); }},
        {"KsConnectToEx", [&] { return api.KsConnectToEx(rec, FALSE, 1, 7000); }},
        {"KsListenFromW", [&] { return api.KsListenFromW(rec); }},
    };
    for (INT type : {KS_PROTOCOL_TUNNEL, KS_PROTOCOL_TCP, KS_PROTOCOL_TCP2}) {
        for (const Case& c : calls) {
            SCOPED_TRACE(std::string(c.what) + " type " + std::to_string(type));
            // Every unit of the record is text, none of it zero.
            memset(rec, 0x41, sizeof(ProtocolParameter));
            rec->iTypeProtocol = type;
            SetLastError(0xDEAD);
            EXPECT_EQ(c.call(), 0u);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
    }
    VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace
