// Tunnel connections dump through g_DataLog as the library wires it: a real
// session manager and connection manager on in-process stand-ins of the
// session service and of the session's tunnel pipe, "DumpNetworkData" set in
// the registry. The dump asks the manager for the session and writes its
// lines into the file's header. A transit relay's two sides are tunnels of
// two sessions: each gets its own file with what the relay read and wrote.
#include "DumpFiles.h"

#include "../tunnels/SessionWiring.h"
#include "../tunnels/TunnelRig.h"
#include "common/CompletionPort.h"
#include "connmgr/ConnectionManager.h"
#include "datadump/DataLog.h"
#include "logging/LevelValueGuard.h"
#include "sessions/ProxySessionManager.h"

#include <rpc.h>

#include <map>

using namespace tunneltest;

namespace {

// Both fixtures find and delete their dump files by this name, so a file left by one test would
// break the next one's count of exactly two. That is why SetUp and TearDown both delete.
const wchar_t kModule[] = L"datadump_tunnel_test";

class TunnelDump : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before anything else runs, so that errors logged during the setup are captured too.
        // TearDown clears it because capture dies with the fixture while the pointer is global.
        g_pLogger = &capture;
        dumptest::DeleteDumpFiles(kModule);
        sessionService.AddSession(session, false);
        ASSERT_TRUE(sessionService.Start());
        ASSERT_TRUE(tunnel.Start());
        cm.SetTunnelLimits(ShortLimits());
        cm.SetSessionLookup(&sessions);
        ASSERT_EQ(sessions.Start(), 0u);
        sessions.RegisterEventNotification(0xFFFFFFFFu, sessiontest::SessionEventLog::Callback, &log);
        ASSERT_EQ(sessions.StartNotification(), 0u);
        // Events arrive asynchronously. Waiting for the first one keeps a test from naming the
        // session in a connect before the manager has reported it.
        ASSERT_TRUE(log.WaitForCount(1, 5000));
        g_DataLog.Init();
        g_DataLog.SetConnectionQueries(&cm);
        // Set before a test makes its first connection: one made while the value is 0 gets no
        // file, even if the value changes later.
        ASSERT_EQ(logtest::LevelValueGuard::Set(1, logtest::kDumpValue), ERROR_SUCCESS);
    }
    // g_DataLog is global and outlives the fixture, so its pointer to cm is cleared before cm
    // stops, just as cm loses its pointer to the session manager. The files are deleted last, once
    // the dump has let go of them.
    void TearDown() override {
        sessions.Shutdown();
        cm.SetSessionLookup(nullptr);
        g_DataLog.SetConnectionQueries(nullptr);
        cm.Stop();
        // A second call when the test ran to its end, but the first one when an ASSERT left the
        // body early, so it has to stay here as well.
        g_DataLog.ReleaseLogger();
        tunnel.Stop();
        sessionService.Stop();
        g_pLogger = nullptr;
        dumptest::DeleteDumpFiles(kModule);
    }
    // Names a tunnel endpoint by the session's GUID text and a port, for connecting and listening
    // alike. The record is zeroed first because wcsncpy adds no terminator when the source fills
    // all 259 characters.
    ProtocolParameter Record(DWORD port) {
        ProtocolParameter p = {};
        p.iTypeProtocol = KS_PROTOCOL_TUNNEL;
        wcsncpy(p.szAddress, text.c_str(), 259);
        p.dwPort = port;
        return p;
    }
    std::vector<std::wstring> Files() { return dumptest::DumpFiles(kModule, L"ts_*"); }

    logtest::LevelValueGuard restore{logtest::kDumpValue};
    // Declaration order matters from here on: session gives text, text gives tunnel its pipe, and
    // name must exist before sessionService and sessions use it.
    ServiceSession session = sessiontest::MakeFreshSession(3);
    const std::wstring name = sessiontest::UniquePipeName(L"dumpsessions");
    sessiontest::SessionPipeFixture sessionService{name};
    std::wstring text = CProxySessionManager::GuidText(session.payload.SessionGuid);
    TunnelPipeFixture tunnel{text};
    CProxySessionManager sessions{name.c_str()};
    CConnectionManager cm;
    sessiontest::SessionEventLog log;
    EventLog events;
    SessionLogCapture capture;
};

// A synchronous connect and a connection accepted from a tunnel listener,
// each with data both ways: one file each, both with the session's lines;
// the listener has none.
TEST_F(TunnelDump, TunnelConnectionsCarryTheirSessionLines) {
    ProtocolParameter out = Record(80);
    KSHANDLE conn = 0;
    ASSERT_EQ(cm.ConnectTo(&out, FALSE, 1, &conn), 0u);
    ProtocolParameter in = Record(3389);
    KSHANDLE listener = 0;
    ASSERT_EQ(cm.ListenFrom(&in, &listener, FALSE), 0u);
    ASSERT_EQ(cm.RegisterConnectionEventsCallback(listener, 0xFF, EventLog::Callback, events.Context()), 0u);
    ASSERT_TRUE(tunnel.Accepted(3389, 900));
    ASSERT_TRUE(events.WaitFor(listener, CONN_EVENT_CONNECTED, 3000));
    KSHANDLE accepted = 0;
    ASSERT_EQ(cm.Accept(listener, 2000, &accepted), 0u);

    // The connect's event 1 starts its dump on the tunnel's event thread.
    ASSERT_TRUE(testenv::WaitFor([] { return g_DataLog.OpenDumps() == 2; }, 5000)) << g_DataLog.OpenDumps();
    for (KSHANDLE h : {conn, accepted}) {
        DWORD n = 5;
        ASSERT_EQ(cm.WriteData(h, "Hello", &n), 0u);
    }
    ASSERT_TRUE(tunnel.Data(tunnel.ConnIdOfOpen(0), "abc"));
    ASSERT_TRUE(tunnel.Data(900, "defg"));
    char buf[16];
    DWORD n = sizeof(buf);
    ASSERT_EQ(cm.ReadData(conn, buf, &n, 3000), 0u);
    ASSERT_EQ(n, 3u);
    // The first read left 3 in n, so the full buffer size must be restored or the 4-byte read
    // would be offered too little room.
    n = sizeof(buf);
    ASSERT_EQ(cm.ReadData(accepted, buf, &n, 3000), 0u);
    ASSERT_EQ(n, 4u);
    for (KSHANDLE h : {conn, accepted, listener}) ASSERT_EQ(cm.CloseConnection(h), 0u);
    // Must come before the files are read, since it ends the dump's writing; until then entries
    // may still be missing from them.
    g_DataLog.ReleaseLogger();

    std::vector<std::wstring> files = Files();
    ASSERT_EQ(files.size(), 2u);
    // Errors logged by the library are added to the trace, so a failed check below also shows what
    // went wrong inside.
    std::string errors;
    for (const SessionLogCapture::Line& l : capture.Lines())
        if (l.level == LOG_ERROR) errors += logtest::Narrow(l.text) + "\n";
    SCOPED_TRACE(errors);
    // Counts files by their handle line. A handle without a file reads as 0 and one with two files
    // as 2, so the final check for 1 catches both.
    std::map<std::wstring, size_t> byHandle;
    size_t reads = 0;
    for (const std::wstring& file : files) {
        SCOPED_TRACE(logtest::Narrow(dumptest::BaseName(file)));
        dumptest::DumpFile f = dumptest::ReadDump(file);
        ASSERT_TRUE(f.wellFormed) << dumptest::Describe(f);
        ASSERT_GE(f.lines.size(), 6u) << dumptest::Describe(f);
        EXPECT_EQ(f.lines[0].rfind(L"START TIME: ", 0), 0u);
        byHandle[f.lines[1]]++;
        EXPECT_EQ(f.lines[2], L"SESSION ID: " + std::to_wstring(session.payload.SessionId));
        EXPECT_EQ(f.lines[3], L"SESSION PIPE NAME: " + text);
        EXPECT_EQ(f.lines[4], std::wstring(L"USER: ") + session.payload.UserName);
        EXPECT_EQ(f.lines[5], std::wstring(L"COMPUTER: ") + session.payload.ComputerName);
        EXPECT_EQ(f.Count(L"WRITE\t5 bytes"), 1u) << dumptest::Describe(f);
        EXPECT_EQ(f.Count(L"CONNECTION CLOSED"), 1u);
        // One file holds the 3-byte read and the other the 4-byte read, so the sum over both is 1
        // + 1 = 2. Which size belongs to which file is not checked.
        reads += f.Count(L"READ\t3 bytes") + f.Count(L"READ\t4 bytes");
        // A full row has 16 columns of three characters. Hello fills 5, leaving 11 * 3 = 33
        // spaces, plus 3 before the text: 36.
        EXPECT_NE(f.Find(L"48 65 6C 6C 6F " + std::wstring(36, L' ') + L"Hello"), f.lines.size());
    }
    EXPECT_EQ(reads, 2u);
    wchar_t line[64];
    for (KSHANDLE h : {conn, accepted}) {
        swprintf(line, 64, L"CONNECTION HANDLE: 0X%08X", h);
        EXPECT_EQ(byHandle[line], 1u) << logtest::Narrow(line);
    }
}

// Both sides share session id 60, so that header line cannot tell their files apart; the test uses
// the pipe name line instead.
ServiceSession TransitSession(unsigned i, DWORD kind) {
    ServiceSession s = sessiontest::MakeFreshSession(i);
    s.payload.SessionId = 60;
    s.payload.Kind = kind;
    return s;
}

class TransitDump : public ::testing::Test {
protected:
    void SetUp() override {
        g_pLogger = &capture;
        // As KsInit runs it: the relay reads and writes on the port's workers.
        ASSERT_EQ(completionport::Start(), 0u);
        dumptest::DeleteDumpFiles(kModule);
        for (const ServiceSession* s : {&virt, &phys}) sessionService.AddSession(*s, false);
        ASSERT_TRUE(sessionService.Start());
        for (TunnelPipeFixture* t : {&V, &P}) ASSERT_TRUE(t->Start());
        ASSERT_NO_FATAL_FAILURE(WireSessions(cm, sessions, sessions, log, 2));
        g_DataLog.Init();
        g_DataLog.SetConnectionQueries(&cm);
        ASSERT_EQ(logtest::LevelValueGuard::Set(1, logtest::kDumpValue), ERROR_SUCCESS);
    }
    void TearDown() override {
        g_DataLog.SetConnectionQueries(nullptr);
        UnwireSessions(cm, sessions);
        g_DataLog.ReleaseLogger();
        for (TunnelPipeFixture* t : {&V, &P}) t->Stop();
        sessionService.Stop();
        completionport::Stop();
        g_pLogger = nullptr;
        dumptest::DeleteDumpFiles(kModule);
    }

    logtest::LevelValueGuard restore{logtest::kDumpValue};
    // One terminal session: its virtual side (kind 2) and its physical side (kind 1).
    ServiceSession virt = TransitSession(7, 2), phys = TransitSession(8, 1);
    const std::wstring name = sessiontest::UniquePipeName(L"dumptransit");
    sessiontest::SessionPipeFixture sessionService{name};
    const std::wstring virtText = CProxySessionManager::GuidText(virt.payload.SessionGuid);
    const std::wstring physText = CProxySessionManager::GuidText(phys.payload.SessionGuid);
    TunnelPipeFixture V{virtText}, P{physText};
    CProxySessionManager sessions{name.c_str()};
    CConnectionManager cm;
    sessiontest::SessionEventLog log;
    SessionLogCapture capture;
};

// The relay moves its bytes through the data calls, so both of its sides are
// dumped: the virtual side's file reads what its client sent and writes what
// came back, the physical side's the other way round, each byte once, in
// order. The transit listener gets no file.
TEST_F(TransitDump, BothSidesOfARelayAreDumpedWithTheirSessions) {
    // The test announces the virtual connection and so picks its id. The physical one is opened by
    // the relay, so its id is the first the tunnel hands out.
    const DWORD virtConn = 801, physConn = TunnelPipeFixture::kFirstConnId;
    ASSERT_EQ(cm.ListenForTransitConnectionEx(1, virt.payload.SessionGuid, 7000), 0u);
    ASSERT_TRUE(V.Accepted(7000, virtConn));
    ASSERT_TRUE(testenv::WaitFor([&] { return cm.RelayCount() == 1; }, 5000));
    // The physical side's dump starts on its tunnel's event thread.
    ASSERT_TRUE(testenv::WaitFor([] { return g_DataLog.OpenDumps() == 2; }, 5000)) << g_DataLog.OpenDumps();

    // Different lengths and patterns make swapped directions show up. The 120000 bytes go out in
    // three pieces, at 0, 40000 and 80000.
    const std::string up = Pattern(5000, 3), down = Pattern(120000, 4);
    ASSERT_TRUE(V.Data(virtConn, up));
    for (size_t at = 0; at < down.size(); at += 40000) ASSERT_TRUE(P.Data(physConn, down.substr(at, 40000)));
    // Both directions must have arrived in full before the close, or bytes still under way could
    // be missing from the dumps.
    ASSERT_TRUE(P.WaitForData(physConn, up.size(), 5000));
    ASSERT_TRUE(V.WaitForData(virtConn, down.size(), 5000));
    // The test closes only the physical side; the relay has to end the virtual one, which is why
    // both counts must then fall to 0.
    ASSERT_TRUE(P.Closed(physConn));
    ASSERT_TRUE(testenv::WaitFor([&] { return cm.RelayCount() == 0 && g_DataLog.OpenDumps() == 0; }, 5000))
        << g_DataLog.OpenDumps();
    g_DataLog.ReleaseLogger();

    std::vector<std::wstring> files = dumptest::DumpFiles(kModule, L"ts_*");
    ASSERT_EQ(files.size(), 2u);
    std::map<std::wstring, dumptest::DumpFile> byPipe;
    for (const std::wstring& file : files) {
        dumptest::DumpFile f = dumptest::ReadDump(file);
        ASSERT_TRUE(f.wellFormed) << dumptest::Describe(f);
        ASSERT_GE(f.lines.size(), 6u) << dumptest::Describe(f);
        EXPECT_EQ(f.lines[2], L"SESSION ID: 60");
        EXPECT_EQ(f.Count(L"CONNECTION CLOSED"), 1u);
        // Two files with the same pipe name would collapse into one entry, and the lookup for the
        // other side would then fail.
        byPipe[f.lines[3]] = f;
    }
    // Holds references only, which is fine because they refer to fixture members and to strings
    // that outlive the loop.
    struct Side {
        const std::wstring& text;
        const ServiceSession& session;
        const std::string& read;
        const std::string& written;
    };
    for (const Side& side : {Side{virtText, virt, up, down}, Side{physText, phys, down, up}}) {
        SCOPED_TRACE(logtest::Narrow(side.text));
        auto it = byPipe.find(L"SESSION PIPE NAME: " + side.text);
        ASSERT_NE(it, byPipe.end());
        const dumptest::DumpFile& f = it->second;
        EXPECT_EQ(f.lines[4], std::wstring(L"USER: ") + side.session.payload.UserName);
        // The bytes of all READ entries are compared as one string, so the number of reads does
        // not matter. EXPECT_TRUE keeps a failure from printing up to 120000 bytes; only the size
        // is shown.
        EXPECT_TRUE(dumptest::EntryBytes(f, L"READ") == side.read) << dumptest::EntryBytes(f, L"READ").size();
        EXPECT_TRUE(dumptest::EntryBytes(f, L"WRITE") == side.written) << dumptest::EntryBytes(f, L"WRITE").size();
    }
}

}  // namespace
