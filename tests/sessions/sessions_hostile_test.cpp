// A stand-in service that sends 2,000 randomised hostile frames (empty,
// short, inconsistent, oversized, garbage, dropped pipes) and answers
// requests with malformed replies, while callers enumerate and ask for
// tokens. The library must neither crash nor hang nor leak, and work
// normally afterwards. On a pipe of its own.
#include "sessions/ProxySessionManager.h"

#include "helpers/SessionPipeFixture.h"
#include "helpers/HostileStorm.h"
#include "helpers/ProcessUsage.h"
#include "helpers/TestEnv.h"


#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

using sessiontest::MakeSession;
using sessiontest::SessionEventLog;

namespace {

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
std::string U32(DWORD v) { return Bytes(&v, 4); }

std::string Header(DWORD length, DWORD requestId, DWORD type) {
    return U32(length) + U32(requestId) + U32(0) + U32(type);
}

class Storm {
public:
    Storm(unsigned seed, const std::vector<ServiceSession>& known) : m_rng(seed), m_known(known) {}

    // One frame's bytes (or raw garbage); *drop asks for the pipe to be dropped
    // after it. Frames that make the library drop the connection are kept
    // rare: each costs a reconnection (about a second).
    std::string Next(bool* drop) {
        *drop = false;
        const unsigned kind = Pick(1000);
        if (kind < 80) return Frame("");
        if (kind < 85) return Frame(Random(1 + Pick(11)));  // shorter than a header
        if (kind < 88) {                                     // Length below the minimum
            std::string body = Random(12 + Pick(28));
            DWORD length = Pick(12);
            memcpy(&body[0], &length, 4);
            return Frame(body);
        }
        if (kind < 93) {  // Length beyond what was sent
            DWORD size = 12 + Pick(700);
            std::string body = Random(size);
            DWORD length = size + 1 + Pick(10000);
            memcpy(&body[0], &length, 4);
            return Frame(body);
        }
        if (kind < 560) return Frame(SessionNotification(600));
        if (kind < 640) return Frame(SessionNotification(600) + Random(1 + Pick(400)));  // 600 in a longer frame
        if (kind < 650) return Frame(SessionNotification(12 + Pick(588)));              // short Length, longer frame
        if (kind < 800) {  // replies nobody asked for
            DWORD size = 12 + Pick(2000);
            std::string body = Random(size);
            std::string h = Header(size, 1 + Pick(0xFFFFFFF0u), Pick(5));
            memcpy(&body[0], h.data(), 12);
            return Frame(body);
        }
        if (kind < 880) {  // large notifications
            DWORD size = 40000 + Pick(80000);
            std::string body = Random(size);
            std::string h = Header(size, 0, Pick(4));
            memcpy(&body[0], h.data(), 16);
            return Frame(body);
        }
        if (kind < 998) return Frame(Header(12, 0, 0).substr(0, 12));  // like the failure notice
        *drop = true;
        // Garbage that breaks the framing, then the pipe goes.
        return kind < 999 ? Random(1 + Pick(64)) : std::string();
    }

    unsigned Pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(m_rng); }

    std::string Random(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(Pick(256));
        return s;
    }

private:
    static std::string Frame(const std::string& body) { return U32(static_cast<DWORD>(body.size())) + body; }

    std::string SessionNotification(DWORD length) {
        static const DWORD types[] = {0, 1, 1, 1, 2, 3, 4, 0xFFFFFFFFu};
        static const DWORD events[] = {0, 1, 2, 3, 4, 64, 128, 0xFFFFFFFFu};
        std::string m = Header(length, 0, types[Pick(8)]) + U32(events[Pick(8)]);
        SessionPayload p;
        if (!m_known.empty() && Pick(2) == 0) {
            p = m_known[Pick(static_cast<unsigned>(m_known.size()))].payload;
        } else {
            std::string r = Random(sizeof(p));
            memcpy(&p, r.data(), sizeof(p));
        }
        std::string whole = m + Bytes(&p, sizeof(p));
        whole.resize(600);
        // The header says length; the frame still carries 600 bytes.
        return whole;
    }

    std::mt19937 m_rng;
    std::vector<ServiceSession> m_known;
};


// Callback that also looks sessions up, as a host would.
void CALLBACK LookingCallback(DWORD event, const SessionPayload* payload, void* context) {
    SessionEventLog::Callback(event, payload, context);
}

TEST(Hostile, TwoThousandRandomFramesCauseNoCrashHangOrLeak) {
    const unsigned seed = 20261222;
    const std::wstring name = sessiontest::UniquePipeName(L"hostile");
    const std::vector<ServiceSession> known = {MakeSession(0), MakeSession(1, true)};
    sessiontest::SessionPipeFixture service(name);
    for (const ServiceSession& s : known) service.AddSession(s, false);
    ASSERT_TRUE(service.Start());

    SessionEventLog log;
    CProxySessionManager manager(name.c_str());
    ASSERT_EQ(manager.Start(), 0u);
    manager.RegisterEventNotification(0xFFFFFFFFu, LookingCallback, &log);
    ASSERT_EQ(manager.StartNotification(), 0u);
    ASSERT_TRUE(log.WaitForCount(2, 5000));

    // Malformed replies to the callers' requests.
    std::atomic<bool> hostileReplies{true};
    std::atomic<int> inflatedReplies{0};
    std::mt19937 replyRng(seed + 1);
    std::mutex replyLock;
    service.SetRequestHook([&](const ServerConnectionPtr& client, const BYTE* message, DWORD size) {
        if (!hostileReplies.load() || size < 16) return false;
        DWORD requestId, type;
        memcpy(&requestId, message + 4, 4);
        memcpy(&type, message + 12, 4);
        unsigned variant;
        {
            std::lock_guard<std::mutex> guard(replyLock);
            // Mostly malformed; a dropped pipe (a reconnection each) now and then.
            static const unsigned variants[] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 4, 5, 5, 5};
            variant = variants[std::uniform_int_distribution<unsigned>(0, 19)(replyRng)];
        }
        std::string reply;
        switch (variant) {
            case 0:  // announces 1000 records, carries none
                reply = Header(20, requestId, type) + U32(1000);
                ++inflatedReplies;
                break;
            case 1:  // announces 5, carries one and a bit
                reply = Header(20 + 556 + 100, requestId, type) + U32(5) + std::string(556 + 100, 'r');
                ++inflatedReplies;
                break;
            case 2:  // header only
                reply = Header(12, requestId, type).substr(0, 12);
                break;
            case 3:  // Length beyond the frame
                reply = Header(600, requestId, type) + U32(0);
                break;
            case 4:
                client->Drop();
                return true;
            default:
                return false;  // a proper answer
        }
        client->SendFrame(reply.data(), static_cast<DWORD>(reply.size()));
        return true;
    });

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0}, sentinelDamage{0}, badCounts{0};
    std::thread caller([&] {
        for (int i = 0; i < 300 && !stop.load(); ++i) {
            SessionInfo infos[4];
            memset(infos, 0x5A, sizeof(infos));
            DWORD count = 3;
            // No reply carries more than the two known sessions: the proper one
            // holds both, the malformed ones one or none (though they announce 5 or 1000).
            if (manager.EnumerateSessions(infos, &count) && count > known.size()) ++badCounts;
            const BYTE* guard = reinterpret_cast<const BYTE*>(&infos[3]);
            for (size_t b = 0; b < sizeof(SessionInfo); ++b)
                if (guard[b] != 0x5A) {
                    ++sentinelDamage;
                    break;
                }
            DWORD token = 0;
            if (manager.GetSessionToken(known[0].payload.SessionId, &token) == 0 && token != 0)
                CloseHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(token)));
            ++calls;
            Sleep(50);
        }
    });

    Storm storm(seed, known);
    auto runFrames = [&](int frames, DWORD budgetMs) {
        // Paced, so the callers' requests find the connection up part of the time.
        return hostile::RunFrames(
            service, frames, budgetMs, 3, [&](bool* drop) { return storm.Next(drop); },
            [&](const std::string& bytes) {
                bool reached = false;
                for (const ServerConnectionPtr& c : service.Server().Clients())
                    reached = c->SendRaw(bytes.data(), static_cast<DWORD>(bytes.size())) || reached;
                return reached;
            });
    };

    runFrames(200, 60000);  // warm-up: buffers grow to their working size
    ASSERT_TRUE(service.WaitForClients(1, 5000));
    Sleep(2500);  // retired channels are reclaimed once a second
    const testenv::Usage before = testenv::MeasureUsage();
    const DWORD start = GetTickCount();
    const int delivered = runFrames(2000, 150000);
    const DWORD stormMs = GetTickCount() - start;
    stop = true;
    caller.join();
    EXPECT_EQ(delivered, 2000) << "in " << stormMs << " ms";
    printf("2000 hostile frames in %lu ms, %d request pairs\n", static_cast<unsigned long>(stormMs), calls.load());
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(sentinelDamage.load(), 0) << "an enumeration wrote past the room it was given";
    EXPECT_GT(inflatedReplies.load(), 0) << "no reply announced more records than it held";
    EXPECT_EQ(badCounts.load(), 0) << "an enumeration reported more sessions than its reply held";

    // Afterwards the library works as before: reconnects, resubscribes, answers.
    hostileReplies = false;
    service.Server().DropAll();
    log.Clear();
    ASSERT_TRUE(testenv::WaitFor([&] { return log.Count(USER_CONNECT) >= 1 && log.Count(USER_CONNECT_RDP) >= 1; }, 5000))
        << log.Describe();
    SessionInfo infos[4];
    DWORD count = 4;
    ASSERT_TRUE(manager.EnumerateSessions(infos, &count)) << GetLastError();
    EXPECT_EQ(count, 2u);
    SessionInfo info;
    EXPECT_EQ(manager.GetSessionInfo(&known[1].payload.SessionGuid, &info), 0u);

    Sleep(2500);
    const testenv::Usage after = testenv::MeasureUsage();
    printf("handles %lu -> %lu, private bytes %lu -> %lu\n", static_cast<unsigned long>(before.handles),
           static_cast<unsigned long>(after.handles), static_cast<unsigned long>(before.privateBytes),
           static_cast<unsigned long>(after.privateBytes));
    EXPECT_LE(after.handles, before.handles + 16) << "handles " << before.handles << " -> " << after.handles;
    // A clean storm grows private bytes by 2.3 to 2.8 MB (measured, 8 runs);
    // keeping a copy of every message received grows them by 22 MB. The
    // bound is about three times the clean growth.
    EXPECT_LE(after.privateBytes, before.privateBytes + 8u * 1024 * 1024)
        << "private bytes " << before.privateBytes << " -> " << after.privateBytes;
    manager.Shutdown();
    service.Stop();
}

}  // namespace
