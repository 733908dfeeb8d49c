// One TLS connection of the DLL against itself, each end with one thread
// writing 64 MiB and another reading 64 MiB at the same time; every byte is
// checked against the stream it should be.
#include "helpers/DllApi.h"
#include "helpers/StreamCheck.h"
#include "helpers/TestEnv.h"
#include "helpers/TlsCerts.h"
#include "helpers/TlsDll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Sends two independent streams through one TLS connection at the same time and checks that both
// arrive whole and unaltered. A Direction object per stream is shared by its writer and its
// reader, which run on opposite ends. The counters are judged only after all four threads have
// been joined.
const uint64_t kBytes = 64ull << 20;
const DWORD kDeadlineMs = 240000;  // bounds every loop below

TEST(TlsStress, SixtyFourMebibytesEachWayReadAndWrittenAtOnce) {
    ASSERT_TRUE(tlscerts::Available()) << "certificate set missing: the tls_certs fixture makes it";
    DllApi& api = DllApi::Get();
    ASSERT_EQ(api.KsInit(), 0u);
    {
        // This inner block destroys the listener before KsCleanUp runs.
        TlsDllListener listener;
        ASSERT_TRUE(listener.Listen());
        KSHANDLE client = 0, server = 0;
        ASSERT_TRUE(listener.ConnectPair(&client, &server));
        SslParameters sp = tlscerts::Server();
        SslParameters cp = tlscerts::Client("ca.pem", true);
        TlsEnableResult r = EnableBoth(client, &cp, server, &sp);
        ASSERT_TRUE(r.first && r.second);

        // Different seeds per direction, meant to keep data that surfaces on the wrong end from
        // passing as the expected stream.
        streamcheck::Direction up(0x1234567u, kBytes), down(0x7654321u, kBytes);
        DWORD start = GetTickCount();
        std::thread threads[] = {
            std::thread(streamcheck::Write, client, &up, start, kDeadlineMs, 256 * 1024),
            std::thread(streamcheck::Read, server, &up, start, kDeadlineMs, 256 * 1024),
            std::thread(streamcheck::Write, server, &down, start, kDeadlineMs, 256 * 1024),
            std::thread(streamcheck::Read, client, &down, start, kDeadlineMs, 256 * 1024),
        };
        for (auto& t : threads) t.join();
        // Unsigned subtraction stays right even if the tick counter wraps during the run.
        DWORD took = GetTickCount() - start;
        // Each direction carries 64 MiB, so 2000 ms prints 32.0 MiB/s; a zero time is divided as
        // 1.
        std::printf("128 MiB through TLS in %lu ms (%.1f MiB/s each way)\n", took, 64.0 * 1000.0 / (took ? took : 1));

        for (const auto& [name, d] : {std::pair<const char*, const streamcheck::Direction&>{"client to server", up},
                                      std::pair<const char*, const streamcheck::Direction&>{"server to client", down}}) {
            EXPECT_EQ(d.written, kBytes) << d.Describe(name);
            EXPECT_EQ(d.read, kBytes) << d.Describe(name);
            // UINT64_MAX stands for no mismatch, since no offset in the stream can reach it.
            EXPECT_EQ(d.firstMismatch, UINT64_MAX) << d.Describe(name);
        }
        api.KsCloseConnection(client);
        api.KsCloseConnection(server);
    }
    api.KsCleanUp();
}

}  // namespace
