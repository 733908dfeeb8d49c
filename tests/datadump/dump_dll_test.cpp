// The dump through the DLL as a host loads it: real loopback connections,
// "DumpNetworkData" in HKLM, the dump files read back from the prefix's log
// folder once KsCleanUp has written them out.
#include "DumpFiles.h"

#include "helpers/ProcessUsage.h"
#include "helpers/TcpPeers.h"
#include "logging/LevelValueGuard.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tcppeers;
using dumptest::DumpFile;

namespace {

const wchar_t kModule[] = L"datadump_dll_test";

unsigned short LocalPort(KSHANDLE h, unsigned short* remote) {
    DWORD la = 0, lp = 0, ra = 0, rp = 0;
    EXPECT_TRUE(DllApi::Get().KsGetTcpConnectionInfo(h, &la, &lp, &ra, &rp)) << GetLastError();
    *remote = ntohs(static_cast<u_short>(rp));
    return ntohs(static_cast<u_short>(lp));
}

std::wstring LoopbackName(unsigned short local, unsigned short remote) {
    wchar_t name[64];
    swprintf(name, 64, L"tcp_127000000001_%05u_127000000001_%05u", local, remote);
    return name;
}

// Seconds of the UTC day in "START TIME: %hu:%hu:%hu.%hu"; -1 when malformed.
int StartSecond(const std::wstring& line) {
    unsigned h, m, s, ms;
    if (swscanf(line.c_str(), L"START TIME: %u:%u:%u.%u", &h, &m, &s, &ms) != 4 || h > 23 || m > 59 || s > 59 ||
        ms > 999)
        return -1;
    return static_cast<int>(h * 3600 + m * 60 + s);
}

int NowSecond() {
    SYSTEMTIME t;
    GetSystemTime(&t);
    return t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
}

class DumpDll : public ::testing::Test {
protected:
    void SetUp() override {
        dumptest::DeleteDumpFiles(kModule);
        ASSERT_EQ(api.KsInit(), 0u);
    }
    void TearDown() override {
        api.KsCleanUp();
        dumptest::DeleteDumpFiles(kModule);
    }
    std::vector<std::wstring> Files() { return dumptest::DumpFiles(kModule, L"tcp_*"); }
    void CloseAll(const DllPair& p) {
        for (KSHANDLE h : {p.connector, p.accepted, p.listener}) api.KsCloseConnection(h);
    }
    bool AllClosed(size_t files) {
        std::vector<std::wstring> f = Files();
        if (f.size() != files) return false;
        for (const std::wstring& name : f)
            if (dumptest::ReadDump(name).Count(L"CONNECTION CLOSED") != 1) return false;
        return true;
    }

    logtest::LevelValueGuard restore{logtest::kDumpValue};
    DllApi& api = DllApi::Get();
};

TEST_F(DumpDll, NothingIsDumpedWhileTheValueIsAbsentOrZero) {
    for (bool absent : {true, false}) {
        SCOPED_TRACE(absent ? "absent" : "0");
        if (absent)
            logtest::LevelValueGuard::Remove(logtest::kDumpValue);
        else
            ASSERT_EQ(logtest::LevelValueGuard::Set(0, logtest::kDumpValue), ERROR_SUCCESS);
        DllPair p;
        ASSERT_TRUE(MakeDllPair(&p));
        ASSERT_EQ(WriteAll(p.connector, "twenty bytes of data", 20), 0u);
        std::vector<char> got;
        ASSERT_EQ(ReadExactly(p.accepted, 20, &got), 0u);
        CloseAll(p);
        api.KsCleanUp();
        EXPECT_TRUE(Files().empty());
        ASSERT_EQ(api.KsInit(), 0u);
    }
}

// Both ends of a pair get a file named from their addresses and ports; the
// listener gets none; the entries are those the host wrote and read; the
// connector, closed twice, and the accepted end, closed by its peer and then
// by the host, each end once. A pair made after the value went back to 0 has
// no files.
TEST_F(DumpDll, EachConnectionGetsANamedFileTheListenerNone) {
    ASSERT_EQ(logtest::LevelValueGuard::Set(1, logtest::kDumpValue), ERROR_SUCCESS);
    const int before = NowSecond();
    DllPair p;
    ASSERT_TRUE(MakeDllPair(&p));
    ASSERT_EQ(logtest::LevelValueGuard::Set(0, logtest::kDumpValue), ERROR_SUCCESS);
    DllPair later;
    ASSERT_TRUE(MakeDllPair(&later));
    CloseAll(later);

    unsigned short listenPort = 0;
    const unsigned short connectorPort = LocalPort(p.connector, &listenPort);
    std::string twenty = "0123456789:;<=>?@ABC";
    ASSERT_EQ(WriteAll(p.connector, twenty.data(), 20), 0u);
    const BYTE mixed[] = {0x00, 0x0A, 0x20, 0x41, 0xC3};
    ASSERT_EQ(WriteAll(p.connector, mixed, 5), 0u);
    ASSERT_EQ(WriteAll(p.connector, "Hello", 5), 0u);
    std::vector<char> got;
    ASSERT_EQ(ReadExactly(p.accepted, 30, &got), 0u);

    EventRecorder& acceptedEvents = NewRecorder();
    ASSERT_TRUE(api.KsRegisterConnectionEventsCallback(p.accepted, kAllEvents, RecordEvent, acceptedEvents.Context()));
    api.KsCloseConnection(p.connector);
    EXPECT_EQ(GetLastError(), 0u);
    api.KsCloseConnection(p.connector);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(acceptedEvents.WaitFor(CONN_EVENT_CLOSED, 10000)) << acceptedEvents.Describe();
    api.KsCloseConnection(p.accepted);
    EXPECT_EQ(GetLastError(), 0u);
    api.KsCloseConnection(p.listener);
    api.KsCleanUp();
    const int after = NowSecond();

    std::vector<std::wstring> files = Files();
    ASSERT_EQ(files.size(), 2u);
    const std::wstring connectorName = LoopbackName(connectorPort, listenPort);
    const std::wstring acceptedName = LoopbackName(listenPort, connectorPort);
    DumpFile c, a;
    for (const std::wstring& f : files) {
        std::wstring base = dumptest::BaseName(f);
        if (base.rfind(connectorName + L"-" + kModule + L"-", 0) == 0) c = dumptest::ReadDump(f);
        if (base.rfind(acceptedName + L"-" + kModule + L"-", 0) == 0) a = dumptest::ReadDump(f);
    }
    ASSERT_TRUE(c.wellFormed) << logtest::Narrow(files[0]) << " " << dumptest::Describe(c);
    ASSERT_TRUE(a.wellFormed) << logtest::Narrow(files[1]) << " " << dumptest::Describe(a);

    // Header: the start (UTC), the handle, the points (octets without separators).
    wchar_t handleLine[64];
    for (const DumpFile* d : {&c, &a}) {
        ASSERT_GE(d->lines.size(), 4u);
        int start = StartSecond(d->lines[0]);
        ASSERT_GE(start, 0) << logtest::Narrow(d->lines[0]);
        EXPECT_LE((start - before + 86400) % 86400, (after - before + 86400) % 86400 + 1);
    }
    swprintf(handleLine, 64, L"CONNECTION HANDLE: 0X%08X", p.connector);
    EXPECT_EQ(c.lines[1], handleLine);
    EXPECT_EQ(c.lines[2], L"LOCAL POINT: 127001:" + std::to_wstring(connectorPort));
    EXPECT_EQ(c.lines[3], L"REMOTE POINT: 127001:" + std::to_wstring(listenPort));
    swprintf(handleLine, 64, L"CONNECTION HANDLE: 0X%08X", p.accepted);
    EXPECT_EQ(a.lines[1], handleLine);
    EXPECT_EQ(a.lines[2], L"LOCAL POINT: 127001:" + std::to_wstring(listenPort));
    EXPECT_EQ(a.lines[3], L"REMOTE POINT: 127001:" + std::to_wstring(connectorPort));

    // The connector wrote three blocks.
    ASSERT_EQ(c.lines.size(), 4u + 4 + 3 + 3 + 2) << dumptest::Describe(c);
    EXPECT_EQ(c.lines[4], L"");
    EXPECT_TRUE(dumptest::IsEntry(c.lines[5], L"WRITE\t20 bytes")) << dumptest::Describe(c);
    EXPECT_EQ(c.lines[6], L"30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F    0123456789:;<=>?");
    EXPECT_EQ(c.lines[7], L"40 41 42 43" + std::wstring(1 + 12 * 3 + 3, L' ') + L"@ABC");
    EXPECT_TRUE(dumptest::IsEntry(c.lines[9], L"WRITE\t5 bytes"));
    EXPECT_EQ(c.lines[10], L"00 0A 20 41 C3 " + std::wstring(33 + 3, L' ') + L".. A.");
    // Hello, byte for byte as the file holds it (the time as written).
    double seconds = -1;
    ASSERT_TRUE(dumptest::IsEntry(c.lines[12], L"WRITE\t5 bytes", &seconds));
    EXPECT_LT(seconds, 60.0);
    const std::wstring w(c.width, L' ');
    const std::wstring hello = w + L"\r\n" + w + c.lines[12] + L"\r\n" + w + L"48 65 6C 6C 6F " +
                               std::wstring(33, L' ') + L"   Hello\r\n";
    const std::vector<BYTE> helloBytes = logtest::ToUtf16Le(hello);
    EXPECT_NE(std::search(c.bytes.begin(), c.bytes.end(), helloBytes.begin(), helloBytes.end()), c.bytes.end());
    EXPECT_TRUE(dumptest::IsEntry(c.lines[15], L"CONNECTION CLOSED"));
    EXPECT_EQ(c.Count(L"CONNECTION CLOSED"), 1u);

    // The accepted end read the 30 bytes, in as many reads as it took.
    size_t readBytes = 0;
    for (const std::wstring& l : a.lines) {
        if (l.size() <= 30 || l.compare(30, 5, L"READ\t") != 0) continue;
        readBytes += static_cast<size_t>(_wtoi(l.c_str() + 35));
    }
    EXPECT_EQ(readBytes, 30u) << dumptest::Describe(a);
    EXPECT_EQ(a.Count(L"CONNECTION CLOSED"), 1u) << dumptest::Describe(a);
    EXPECT_TRUE(dumptest::IsEntry(a.lines.back(), L"CONNECTION CLOSED"));

    // They hold every byte of the traffic: made with the log files' restricted
    // descriptor, so no broad group may read them.
    BYTE worldBuf[SECURITY_MAX_SID_SIZE], authBuf[SECURITY_MAX_SID_SIZE], usersBuf[SECURITY_MAX_SID_SIZE];
    for (const std::wstring& f : files) {
        logtest::FileDacl dacl(f);
        ASSERT_EQ(dacl.error, 0u);
        ASSERT_NE(dacl.dacl, nullptr);
        for (PSID sid : {logtest::WellKnown(WinWorldSid, worldBuf), logtest::WellKnown(WinAuthenticatedUserSid, authBuf),
                         logtest::WellKnown(WinBuiltinUsersSid, usersBuf)})
            EXPECT_EQ(logtest::Granted(dacl.dacl, sid) & FILE_READ_DATA, 0u) << "a broad group may read the dump";
    }
}

// An open dump costs no thread (the dump's one writer thread does all file
// work), and a closed one leaves nothing behind: 20 pairs with the dump on
// have as many threads as 20 pairs without it, and once their 40 dumps ended
// the process has no more threads than before.
TEST_F(DumpDll, DumpsHoldNoThreadsOpenOrClosed) {
    ASSERT_EQ(logtest::LevelValueGuard::Set(1, logtest::kDumpValue), ERROR_SUCCESS);
    {
        DllPair warm;  // the dump's logger and writer exist from here on
        ASSERT_TRUE(MakeDllPair(&warm));
        CloseAll(warm);
    }
    ASSERT_TRUE(testenv::WaitFor([&] { return AllClosed(2); }, 10000));
    const DWORD before = testenv::ThreadCount();
    ASSERT_GT(before, 0u);
    auto open = [&](bool dump, std::vector<DllPair>* pairs) {
        ASSERT_EQ(logtest::LevelValueGuard::Set(dump ? 1 : 0, logtest::kDumpValue), ERROR_SUCCESS);
        for (DllPair& p : *pairs) ASSERT_TRUE(MakeDllPair(&p));
        for (DllPair& p : *pairs) ASSERT_EQ(WriteAll(p.connector, "ping", 4), 0u);
    };
    std::vector<DllPair> plain(20), dumped(20);
    open(false, &plain);
    const DWORD withoutDumps = testenv::ThreadCount();
    for (DllPair& p : plain) CloseAll(p);
    ASSERT_TRUE(testenv::WaitFor([&] { return testenv::ThreadCount() <= before + 4; }, 10000));
    open(true, &dumped);
    const DWORD withDumps = testenv::ThreadCount();
    EXPECT_LE(withDumps, withoutDumps + 10) << "40 open dumps cost threads";
    for (DllPair& p : dumped) CloseAll(p);
    ASSERT_TRUE(testenv::WaitFor([&] { return AllClosed(42); }, 20000)) << Files().size();
    EXPECT_TRUE(testenv::WaitFor([&] { return testenv::ThreadCount() <= before + 4; }, 10000))
        << "threads before " << before << ", with 40 dumps open " << withDumps << ", after " << testenv::ThreadCount();
}

// A dump's file is closed with its last entry, so another program may move or
// delete it at once; a file only left idle closes no sooner than 2 s after its
// last write.
TEST_F(DumpDll, ClosedDumpLetsGoOfItsFileAtOnce) {
    ASSERT_EQ(logtest::LevelValueGuard::Set(1, logtest::kDumpValue), ERROR_SUCCESS);
    DllPair p;
    ASSERT_TRUE(MakeDllPair(&p));
    ASSERT_EQ(WriteAll(p.connector, "ping", 4), 0u);
    unsigned short listenPort = 0;
    const unsigned short connectorPort = LocalPort(p.connector, &listenPort);
    const std::wstring name = LoopbackName(connectorPort, listenPort);
    std::vector<std::wstring> files;
    ASSERT_TRUE(testenv::WaitFor([&] { return (files = dumptest::DumpFiles(kModule, name)).size() == 1; }, 10000));
    api.KsCloseConnection(p.connector);
    ASSERT_TRUE(testenv::WaitFor([&] { return dumptest::ReadDump(files[0]).Count(L"CONNECTION CLOSED") == 1; }, 10000));
    EXPECT_TRUE(testenv::WaitFor([&] { return DeleteFileW(files[0].c_str()) != FALSE; }, 1500))
        << "the file is still held, error " << GetLastError();
    api.KsCloseConnection(p.accepted);
    api.KsCloseConnection(p.listener);
}

// KsCleanUp with connections left open, then KsInit: the handles start from
// the first again, and each new connection gets a dump of its own.
TEST_F(DumpDll, CleanUpForgetsConnectionsLeftOpen) {
    ASSERT_EQ(logtest::LevelValueGuard::Set(1, logtest::kDumpValue), ERROR_SUCCESS);
    DllPair first;
    ASSERT_TRUE(MakeDllPair(&first));
    ASSERT_EQ(WriteAll(first.connector, "first run", 9), 0u);
    api.KsCleanUp();
    ASSERT_EQ(api.KsInit(), 0u);
    DllPair second;
    ASSERT_TRUE(MakeDllPair(&second));
    EXPECT_EQ(second.connector, first.connector) << "handles repeat after KsInit";
    ASSERT_EQ(WriteAll(second.connector, "second run", 10), 0u);
    CloseAll(second);
    api.KsCleanUp();

    std::vector<std::wstring> files = Files();
    ASSERT_EQ(files.size(), 4u);
    size_t firstSeen = 0, secondSeen = 0;
    for (const std::wstring& f : files) {
        DumpFile d = dumptest::ReadDump(f);
        EXPECT_TRUE(d.wellFormed) << dumptest::Describe(d);
        bool one = d.Count(L"   first run") == 1, two = d.Count(L"   second run") == 1;
        EXPECT_FALSE(one && two) << dumptest::Describe(d);
        firstSeen += one;
        secondSeen += two;
    }
    EXPECT_EQ(firstSeen, 1u);
    EXPECT_EQ(secondSeen, 1u);
}

}  // namespace
