// One TLS connection of the DLL against itself, each end with one thread
// writing 64 MiB and another reading 64 MiB at the same time; every byte is
// checked against the stream it should be.
#include "helpers/DllApi.h"
#include "helpers/TestEnv.h"
#include "helpers/TlsCerts.h"
#include "helpers/TlsDll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <thread>
#include <vector>

namespace {

const uint64_t kBytes = 64ull << 20;
const DWORD kDeadlineMs = 240000;  // bounds every loop below

// Byte `offset` of the stream keyed by `seed`.
inline uint8_t StreamByte(uint64_t offset, uint32_t seed) {
    uint32_t x = static_cast<uint32_t>(offset >> 2) * 0x9E3779B1u ^ seed;
    x ^= x >> 15;
    x *= 0x85EBCA77u;
    x ^= x >> 13;
    return static_cast<uint8_t>(x >> ((offset & 3) * 8));
}

// Chunk sizes vary so record and read boundaries fall everywhere.
uint32_t NextSize(uint32_t* state, uint32_t max) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return 1 + *state % max;
}

struct Direction {
    uint32_t seed;
    uint64_t written = 0;
    uint64_t read = 0;
    uint64_t firstMismatch = UINT64_MAX;
    DWORD writeError = 0, readError = 0;
};

void Writer(KSHANDLE h, Direction* d, DWORD start) {
    DllApi& api = DllApi::Get();
    std::vector<char> buf(256 * 1024);
    uint32_t sizes = d->seed | 1;
    while (d->written < kBytes && GetTickCount() - start < kDeadlineMs) {
        uint32_t n = NextSize(&sizes, static_cast<uint32_t>(buf.size()));
        if (n > kBytes - d->written) n = static_cast<uint32_t>(kBytes - d->written);
        for (uint32_t i = 0; i < n; ++i) buf[i] = static_cast<char>(StreamByte(d->written + i, d->seed));
        DWORD count = n;
        if (!api.KsWriteData(h, buf.data(), &count, 0)) {
            d->writeError = GetLastError();
            return;
        }
        d->written += n;
    }
}

void Reader(KSHANDLE h, Direction* d, DWORD start) {
    DllApi& api = DllApi::Get();
    std::vector<char> buf(256 * 1024);
    uint32_t sizes = d->seed * 7 | 1;
    while (d->read < kBytes && GetTickCount() - start < kDeadlineMs) {
        DWORD count = NextSize(&sizes, static_cast<uint32_t>(buf.size()));
        if (count > kBytes - d->read) count = static_cast<DWORD>(kBytes - d->read);
        if (!api.KsReadData(h, buf.data(), &count, 5000)) {
            if (GetLastError() == ERROR_TIMEOUT) continue;
            d->readError = GetLastError();
            return;
        }
        for (DWORD i = 0; i < count; ++i) {
            if (static_cast<uint8_t>(buf[i]) != StreamByte(d->read + i, d->seed) && d->firstMismatch == UINT64_MAX)
                d->firstMismatch = d->read + i;
        }
        d->read += count;
    }
}

std::string Describe(const char* name, const Direction& d) {
    std::ostringstream s;
    s << name << ": written " << d.written << ", read " << d.read << ", write error " << d.writeError
      << ", read error " << d.readError << ", first mismatch ";
    if (d.firstMismatch == UINT64_MAX)
        s << "none";
    else
        s << d.firstMismatch;
    return s.str();
}

TEST(TlsStress, SixtyFourMebibytesEachWayReadAndWrittenAtOnce) {
    ASSERT_TRUE(tlscerts::Available()) << "certificate set missing: the tls_certs fixture makes it";
    DllApi& api = DllApi::Get();
    ASSERT_EQ(api.KsInit(), 0u);
    {
        TlsDllListener listener;
        ASSERT_TRUE(listener.Listen());
        KSHANDLE client = 0, server = 0;
        ASSERT_TRUE(listener.ConnectPair(&client, &server));
        SslParameters sp = tlscerts::Server();
        SslParameters cp = tlscerts::Client("ca.pem", true);
        TlsEnableResult r = EnableBoth(client, &cp, server, &sp);
        ASSERT_TRUE(r.first && r.second);

        Direction up{0x1234567u}, down{0x7654321u};
        DWORD start = GetTickCount();
        std::thread threads[] = {
            std::thread(Writer, client, &up, start), std::thread(Reader, server, &up, start),
            std::thread(Writer, server, &down, start), std::thread(Reader, client, &down, start),
        };
        for (auto& t : threads) t.join();
        DWORD took = GetTickCount() - start;
        std::printf("128 MiB through TLS in %lu ms (%.1f MiB/s each way)\n", took, 64.0 * 1000.0 / (took ? took : 1));

        for (const auto& [name, d] : {std::pair<const char*, const Direction&>{"client to server", up},
                                      std::pair<const char*, const Direction&>{"server to client", down}}) {
            EXPECT_EQ(d.written, kBytes) << Describe(name, d);
            EXPECT_EQ(d.read, kBytes) << Describe(name, d);
            EXPECT_EQ(d.firstMismatch, UINT64_MAX) << Describe(name, d);
        }
        api.KsCloseConnection(client);
        api.KsCloseConnection(server);
    }
    api.KsCleanUp();
}

}  // namespace
