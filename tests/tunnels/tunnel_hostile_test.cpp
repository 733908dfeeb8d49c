// A tunnel pipe that sends 2,000 randomised, truncated and inconsistent
// tunnel messages (and now and then breaks the framing or drops the pipe)
// while callers listen, connect, accept, read, write and close. The library
// must neither crash nor hang nor leak, and work normally afterwards.
#include "TunnelRig.h"

#include "helpers/HostileStorm.h"
#include "helpers/ProcessUsage.h"
#include "tunnels/TunnelHandles.h"

#include <atomic>
#include <random>
#include <thread>

using namespace tunneltest;
using namespace tunnelwire;

namespace {

class Storm {
public:
    explicit Storm(unsigned seed) : m_rng(seed) {}
    unsigned Pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(m_rng); }
    std::string Random(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(Pick(256));
        return s;
    }

    // One frame's bytes; *drop asks for the pipe to go after it.
    std::string Next(bool* drop, const std::vector<DWORD>& connIds, const std::vector<DWORD>& openIds) {
        *drop = false;
        const DWORD types[] = {0, 1, 1, 2, 2, 3, 3, 4, 5, 5, 5, 5, 6, 7, 8, 9, 0xFFFFFFFFu};
        const DWORD type = types[Pick(sizeof(types) / sizeof(types[0]))];
        DWORD connId = Pick(4) == 0 || connIds.empty() ? Pick(0xFFFFFFFFu) : connIds[Pick(static_cast<unsigned>(connIds.size()))];
        if (Pick(50) == 0) connId = kUnknownConnId;
        const DWORD ports[] = {3389, 5000, 0, 0x80000000u | 3389, Pick(0xFFFFFFFFu)};
        const DWORD port = ports[Pick(5)];
        const DWORD statuses[] = {0, 0, 0, 1, 5, 183, Pick(0xFFFFFFFFu)};
        const DWORD status = statuses[Pick(7)];
        const DWORD openId = openIds.empty() || Pick(3) == 0 ? Pick(100) : openIds[Pick(static_cast<unsigned>(openIds.size()))];
        std::string body;
        if (type == PROXYAPI_DATA) body = Random(Pick(10) == 0 ? 20000 + Pick(60000) : Pick(300));
        if (type == PROXYAPI_S3_DATA) {
            DWORD len = Pick(3) == 0 ? Pick(0xFFFFFFFFu) : Pick(64);
            body = Bytes(&len, 4) + Random(Pick(40));
        }
        std::string m = Message(type, port, connId, status, openId, body, Pick(20) == 0 ? 1 + Pick(1000) : 0);
        // Frames the pipe client itself refuses (Length below 12 or beyond the
        // frame) drop the connection, a reconnection (about a second) each:
        // kept rare.
        const unsigned shape = Pick(200);
        if (shape < 16) {  // Length says less than a tunnel header
            DWORD len = 12 + Pick(20);
            if (m.size() < len) m.resize(len);
            memcpy(&m[0], &len, 4);
            m.resize(len);
        } else if (shape < 32) {  // the frame carries more than its Length
            DWORD len = 12 + Pick(static_cast<unsigned>(m.size()) - 11);
            memcpy(&m[0], &len, 4);
        } else if (shape < 34) {  // Length beyond the frame
            DWORD len = static_cast<DWORD>(m.size()) + 1 + Pick(100000);
            memcpy(&m[0], &len, 4);
        } else if (shape < 35) {  // shorter than the pipe header
            m.resize(1 + Pick(11));
        }
        if (Pick(1000) == 0) {
            *drop = true;
            return Random(1 + Pick(40));  // garbage that breaks the framing
        }
        return Frame(m);
    }

private:
    std::mt19937 m_rng;
};

class Hostile : public TunnelRig {
protected:
    TunnelLimits Limits() override {
        TunnelLimits l = ShortLimits();
        l.readerStallMs = 300;
        l.acceptBacklog = 16;
        return l;
    }
};

TEST_F(Hostile, TwoThousandRandomTunnelMessagesCauseNoCrashHangOrLeak) {
    const unsigned seed = 20261223;
    std::atomic<bool> stop{false};
    std::mutex idsLock;
    std::vector<DWORD> connIds, openIds;
    // Callers doing ordinary work meanwhile; every call must come back.
    std::atomic<int> calls{0};
    std::thread caller([&] {
        std::mt19937 rng(seed + 1);
        std::vector<KSHANDLE> handles;
        char buf[4096];
        while (!stop) {
            KSHANDLE h = 0;
            switch (rng() % 7) {
                case 0:
                    if (manager->Listen(rng() % 2 ? 3389 : 5000, &h, rng() % 2) == 0) handles.push_back(h);
                    break;
                case 1:
                    if (manager->Connect(80, &h, rng() % 2) == 0) handles.push_back(h);
                    break;
                case 2:
                    for (KSHANDLE l : handles) {
                        KSHANDLE a = 0;
                        if (manager->Accept(l, 0, &a) == 0) handles.push_back(a);
                    }
                    break;
                case 3:
                    for (KSHANDLE c : handles) {
                        DWORD n = sizeof(buf);
                        manager->Read(c, buf, &n, 0);
                    }
                    break;
                case 4:
                    for (KSHANDLE c : handles) {
                        DWORD n = rng() % 2000;
                        manager->Write(c, buf, &n);
                        manager->RegisterConnectionEventsCallback(c, rng() % 16, EventLog::Callback, events.Context());
                    }
                    break;
                default:
                    if (!handles.empty()) {
                        size_t i = rng() % handles.size();
                        manager->Close(handles[i]);
                        handles.erase(handles.begin() + i);
                    }
                    break;
            }
            if (handles.size() > 40) {
                for (KSHANDLE c : handles) manager->Close(c);
                handles.clear();
            }
            ++calls;
            Sleep(2);
        }
        for (KSHANDLE c : handles) manager->Close(c);
    });
    // The fixture learns connection and open ids from what the library sends.
    service.SetHook([&](const ServerConnectionPtr&, const Received& r) {
        std::lock_guard<std::mutex> guard(idsLock);
        if (r.header.Type == PROXYAPI_OPEN && r.header.RequestId == 0 && openIds.size() < 64) openIds.push_back(r.header.dwOpenId);
        return false;
    });

    Storm storm(seed);
    auto runFrames = [&](int frames, DWORD budgetMs) {
        return hostile::RunFrames(
            service, frames, budgetMs, 0,
            [&](bool* drop) {
                std::lock_guard<std::mutex> guard(idsLock);
                connIds.clear();
                for (DWORD i = 0; i < 40; ++i) connIds.push_back(TunnelPipeFixture::kFirstConnId + i);
                return storm.Next(drop, connIds, openIds);
            },
            [&](const std::string& bytes) { return service.SendRawToAll(bytes); });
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
    printf("2000 hostile tunnel messages in %lu ms, %d calls\n", static_cast<unsigned long>(stormMs), calls.load());
    EXPECT_GT(calls.load(), 100);

    // Afterwards: everything closed, and the library works as before.
    service.SetHook(nullptr);
    manager->CloseAll();
    ASSERT_TRUE(service.WaitForClients(1, 5000));
    ASSERT_TRUE(testenv::WaitFor([&] { return manager->ConnectionCount() == 0 && manager->ListenerCount() == 0; }, 3000));
    KSHANDLE conn = 0;
    ASSERT_TRUE(testenv::WaitFor([&] { return manager->Connect(80, &conn, FALSE) == 0; }, 5000));
    DWORD n = 5;
    EXPECT_EQ(manager->Write(conn, "hello", &n), 0u);
    manager->Close(conn);

    Sleep(2500);
    const testenv::Usage after = testenv::MeasureUsage();
    printf("handles %lu -> %lu, private bytes %lu -> %lu, tunnel handles held %zu\n",
           static_cast<unsigned long>(before.handles), static_cast<unsigned long>(after.handles),
           static_cast<unsigned long>(before.privateBytes), static_cast<unsigned long>(after.privateBytes),
           TunnelHandlesHeld());
    EXPECT_LE(after.handles, before.handles + 16) << "handles " << before.handles << " -> " << after.handles;
    EXPECT_LE(after.privateBytes, before.privateBytes + 32u * 1024 * 1024);
    // Every handle the storm made was given back.
    EXPECT_TRUE(testenv::WaitFor([&] { return TunnelHandlesHeld() == 0; }, 3000)) << TunnelHandlesHeld();
}

}  // namespace
