// A relay between two plain TCP connections reads and writes on the
// completion port, past the export calls: both of its sides are still
// dumped, each byte once and in order, "DumpNetworkData" set in the registry.
#include "DumpFiles.h"

#include "common/CompletionPort.h"
#include "connmgr/ConnectionManager.h"
#include "datadump/DataLog.h"
#include "helpers/SessionLogCapture.h"
#include "helpers/TcpPeers.h"
#include "logging/LevelValueGuard.h"
#include "tcp/TcpConnection.h"
#include "tcp/TransmitterConnection.h"

#include <cstring>
#include <map>
#include <string>

using namespace tcppeers;

namespace {

// Passed to both cleanups and to the search for the dump files, so these have to agree on it.
const wchar_t kModule[] = L"datadump_tcp_relay_test";

// The completion port runs before anything connects, and the dump value is set last, once
// g_DataLog can ask cm about connections. g_DataLog outlives the fixture, so TearDown takes the
// pointer to cm back before cm goes.
class TcpRelayDump : public ::testing::Test {
protected:
    void SetUp() override {
        g_pLogger = &capture;
        // Files left by an earlier run would break the test's count of exactly two.
        dumptest::DeleteDumpFiles(kModule);
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        ASSERT_EQ(completionport::Start(), 0u);
        completionport::SetTick(&CTcpConnection::PostQueuedWatches);
        g_DataLog.Init();
        g_DataLog.SetConnectionQueries(&cm);
        ASSERT_EQ(logtest::LevelValueGuard::Set(1, logtest::kDumpValue), ERROR_SUCCESS);
    }
    void TearDown() override {
        g_DataLog.SetConnectionQueries(nullptr);
        cm.Stop();
        g_DataLog.ReleaseLogger();
        completionport::SetTick(nullptr);
        completionport::Stop();
        g_pLogger = nullptr;
        dumptest::DeleteDumpFiles(kModule);
    }
    // Connects through cm to the fixture's own listener and hands the far end to the caller as a
    // raw socket. It returns once the port carries the connection, which the relay's OnPort()
    // check relies on. Failures are EXPECTs, since an ASSERT cannot return from a function with a
    // result.
    KSHANDLE Open(RawSocket* peer) {
        ProtocolParameter rec = {};
        rec.iTypeProtocol = KS_PROTOCOL_TCP;
        wcscpy(rec.szAddress, L"127.0.0.1");
        rec.dwPort = listener.Port();
        KSHANDLE h = 0;
        EXPECT_EQ(cm.ConnectTo(&rec, FALSE, 1, &h), 0u);
        *peer = listener.Accept();
        EXPECT_TRUE(testenv::WaitFor([&] { return cm.OwnRelayDataCalls()->CarriedByPort(h); }, 5000));
        return h;
    }

    logtest::LevelValueGuard restore{logtest::kDumpValue};
    SessionLogCapture capture;
    CConnectionManager cm;
    RawListener listener;
};

TEST_F(TcpRelayDump, BothSidesOfATcpRelayAreDumped) {
    RawSocket upperPeer, lowerPeer;
    // Each call accepts its own connection before the next one connects, so the shared listener
    // cannot swap the two peers.
    const KSHANDLE upper = Open(&upperPeer), lower = Open(&lowerPeer);
    // Both dumps must be open before the first byte moves, or the start of the data could be
    // absent from a file.
    ASSERT_TRUE(testenv::WaitFor([] { return g_DataLog.OpenDumps() == 2; }, 5000)) << g_DataLog.OpenDumps();
    std::unique_ptr<CTransmitterConnection> relay(new CTransmitterConnection(upper, lower, cm.OwnRelayDataCalls()));
    ASSERT_TRUE(relay->OnPort());
    relay->Start();
    // Different patterns and lengths make swapped directions show up. What upperPeer sends is read
    // from upper and written to lower, and the other way round for down.
    const std::vector<char> up = Pattern(21, 5000), down = Pattern(22, 120000);
    ASSERT_TRUE(RawSendAll(upperPeer.get(), up.data(), up.size()));
    ASSERT_TRUE(RawSendAll(lowerPeer.get(), down.data(), down.size()));
    ASSERT_EQ(RawRecv(lowerPeer.get(), up.size()), up);
    ASSERT_EQ(RawRecv(upperPeer.get(), down.size()), down);
    // The test closes neither handle itself: destroying the relay has to end both connections, and
    // with them both dumps.
    relay.reset();
    ASSERT_TRUE(testenv::WaitFor([] { return g_DataLog.OpenDumps() == 0; }, 5000)) << g_DataLog.OpenDumps();
    g_DataLog.ReleaseLogger();

    std::vector<std::wstring> files = dumptest::DumpFiles(kModule, L"tcp_*");
    ASSERT_EQ(files.size(), 2u);
    std::map<std::wstring, dumptest::DumpFile> byHandle;
    for (const std::wstring& file : files) {
        dumptest::DumpFile f = dumptest::ReadDump(file);
        ASSERT_TRUE(f.wellFormed) << dumptest::Describe(f);
        ASSERT_GE(f.lines.size(), 2u) << dumptest::Describe(f);
        EXPECT_EQ(f.Count(L"CONNECTION CLOSED"), 1u);
        // The second header line holds the connection handle, which tells the two files apart.
        byHandle[f.lines[1]] = f;
    }
    struct Side {
        KSHANDLE handle;
        const std::vector<char>& read;
        const std::vector<char>& written;
    };
    for (const Side& side : {Side{upper, up, down}, Side{lower, down, up}}) {
        wchar_t line[64];
        // Spells the handle as the header does, with a capital prefix and eight digits: 0x01001389
        // becomes "0X01001389".
        swprintf(line, 64, L"CONNECTION HANDLE: 0X%08X", side.handle);
        SCOPED_TRACE(logtest::Narrow(line));
        auto it = byHandle.find(line);
        ASSERT_NE(it, byHandle.end());
        // EntryBytes joins the data of all READ entries, so it does not matter how the relay split
        // its reads. Comparing inside EXPECT_TRUE prints only the size on failure, not up to
        // 120000 bytes.
        EXPECT_TRUE(dumptest::EntryBytes(it->second, L"READ") == std::string(side.read.begin(), side.read.end()))
            << dumptest::EntryBytes(it->second, L"READ").size();
        EXPECT_TRUE(dumptest::EntryBytes(it->second, L"WRITE") == std::string(side.written.begin(), side.written.end()))
            << dumptest::EntryBytes(it->second, L"WRITE").size();
    }
}

}  // namespace
