// The dump's hooks on a CDataLog of the test's own: its switch under a
// registry key of the test's own, its clocks injected, the connection
// manager's answers faked; the dump files are real files in the prefix.
#include "DumpFiles.h"

#include "datadump/DataLog.h"
#include "datadump/DumpQueries.h"
#include "datadump/DumpWriter.h"
#include "helpers/SessionLogCapture.h"
#include "helpers/TestEnv.h"
#include "logging/LevelValueGuard.h"
#include "logging/LinePrefix.h"
#include "logging/LogTestLogger.h"
#include "logging/RegAdd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using dumptest::DumpFile;

namespace {

const wchar_t kModule[] = L"datadump_core_test";

// ---- clocks the dump reads ----
struct FakeClock {
    LONGLONG frequency = 10000000;
    bool frequencyWorks = true;
    LONGLONG counter = 5000000000LL;
    SYSTEMTIME utc = {2024, 3, 0, 12, 13, 45, 1, 42};
};
FakeClock g_clock;

BOOL WINAPI FakeFrequency(LARGE_INTEGER* f) {
    if (!g_clock.frequencyWorks) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    f->QuadPart = g_clock.frequency;
    return TRUE;
}
BOOL WINAPI FakeCounter(LARGE_INTEGER* c) {
    c->QuadPart = g_clock.counter;
    return TRUE;
}
void WINAPI FakeSystemTime(LPSYSTEMTIME t) { *t = g_clock.utc; }

void AdvanceSystemTime(ULONGLONG units100ns) {
    FILETIME ft;
    SystemTimeToFileTime(&g_clock.utc, &ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    u.QuadPart += units100ns;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    FileTimeToSystemTime(&ft, &g_clock.utc);
}

// ---- the connection manager's answers ----
DWORD Addr(BYTE a, BYTE b, BYTE c, BYTE d) { return htonl((DWORD(a) << 24) | (DWORD(b) << 16) | (DWORD(c) << 8) | d); }

class FakeQueries : public IDumpConnectionQueries {
public:
    struct Tcp {
        DWORD la, lp, ra, rp;
    };
    DWORD GetConnectionInfo(KSHANDLE h, DWORD* la, DWORD* lp, DWORD* ra, DWORD* rp) override {
        if (whileAsked) whileAsked(h);
        auto it = tcp.find(h);
        if (it == tcp.end()) return ERROR_FILE_NOT_FOUND;
        *la = it->second.la;
        *lp = it->second.lp;
        *ra = it->second.ra;
        *rp = it->second.rp;
        return 0;
    }
    DWORD GetTsSessionInfo(KSHANDLE, SessionInfo*, std::wstring*) override { return ERROR_FILE_NOT_FOUND; }

    // A TCP handle from 10.1.2.3:localPort to 192.168.0.77:80.
    void AddTcp(KSHANDLE h, unsigned short localPort) {
        tcp[h] = Tcp{Addr(10, 1, 2, 3), htons(localPort), Addr(192, 168, 0, 77), htons(80)};
    }
    std::map<KSHANDLE, Tcp> tcp;
    // Runs while the dump asks, which it does outside its lock while it starts.
    std::function<void(KSHANDLE)> whileAsked;
};

std::wstring NameOf(unsigned short localPort) {
    wchar_t name[64];
    swprintf(name, 64, L"tcp_010001002003_%05u_192168000077_00080", localPort);
    return name;
}

class DumpCore : public ::testing::Test {
protected:
    void SetUp() override {
        g_clock = FakeClock();
        g_pLogger = &capture;
        dumptest::DeleteDumpFiles(kModule);
        key.SetValue(logtest::kDumpValue, 1);
        env.root = HKEY_CURRENT_USER;
        env.keyPath = key.Path();
        env.queryFrequency = FakeFrequency;
        env.queryCounter = FakeCounter;
        env.systemTime = FakeSystemTime;
    }
    void TearDown() override {
        if (dump) dump->ReleaseLogger();
        dump.reset();
        g_pLogger = nullptr;
        dumptest::DeleteDumpFiles(kModule);
    }
    CDataLog& Make(bool wired = true) {
        if (dump) dump->ReleaseLogger();
        dump.reset(new CDataLog(env));
        dump->Init();
        if (wired) dump->SetConnectionQueries(&queries);
        return *dump;
    }
    // The one dump file of a name part; its text after ReleaseLogger.
    DumpFile Finish(const std::wstring& namePart) {
        if (dump) dump->ReleaseLogger();
        std::vector<std::wstring> files = dumptest::DumpFiles(kModule, namePart);
        EXPECT_EQ(files.size(), 1u) << logtest::Narrow(namePart);
        if (files.size() != 1) return DumpFile();
        DumpFile d = dumptest::ReadDump(files[0]);
        EXPECT_TRUE(d.wellFormed) << dumptest::Describe(d);
        return d;
    }
    // A dump logger for a CDumpWriter of the test's own, set up as the dump sets up its own.
    logtest::LoggerPtr WriterLogger() {
        LoggerSettings s = logtest::SettingsFor(kModule, key);
        s.queuedWrites = FALSE;
        logtest::LoggerPtr logger(CreateLoggerWithSettings(s));
        if (logger) logger->SetPrefixFlags(0);
        return logger;
    }
    bool HasFile(const std::wstring& namePart) { return !dumptest::DumpFiles(kModule, namePart).empty(); }
    size_t DumpValueWarnings() {
        size_t n = 0;
        for (const SessionLogCapture::Line& l : capture.Lines())
            n += l.text.find(L"DumpNetworkData") != std::wstring::npos && l.text.find(L"type") != std::wstring::npos;
        return n;
    }

    logtest::PrivateLevelKey key{L"dump"};
    DumpEnvironment env;
    FakeQueries queries;
    std::unique_ptr<CDataLog> dump;
    SessionLogCapture capture;
};

// Twenty minutes at 10 MHz is 1.2e10 ticks: ticks x 10^9 overflows 64 bits
// long before that. Each case writes Hello at its time; the file's last three
// lines must be the entry exactly as the example has it, blanks included.
TEST_F(DumpCore, EntryTimesAreRightForLongConnectionsAndHelloIsWrittenByteForByte) {
    struct Case {
        const char* what;
        LONGLONG frequency;
        bool frequencyWorks;
        LONGLONG ticks;
        ULONGLONG systemUnits;
        const wchar_t* elapsed;
    } cases[] = {
        {"10 MHz counter, 20 minutes", 10000000, true, 1200LL * 10000000, 0, L"1200.000000000"},
        {"3.4 GHz counter, 30 days", 3400000000LL, true, 30LL * 86400 * 3400000000LL, 0, L"2592000.000000000"},
        {"10 MHz counter, 1 s 5 ms", 10000000, true, 10050000, 0, L"1.005000000"},
        {"no counter: system time, 20 minutes", 0, false, 0, 1200ull * 10000000, L"1200.000000000"},
    };
    unsigned short port = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++port;
        g_clock = FakeClock();
        g_clock.frequency = c.frequency;
        g_clock.frequencyWorks = c.frequencyWorks;
        CDataLog& d = Make();
        const KSHANDLE h = 0x01000020 + port;
        queries.AddTcp(h, port);
        d.OnNewConnection(h);
        g_clock.counter += c.ticks;
        AdvanceSystemTime(c.systemUnits);
        d.LogData(h, 0, "Hello", 5);
        DumpFile f = Finish(NameOf(port));
        ASSERT_EQ(f.lines.size(), 7u) << dumptest::Describe(f);

        wchar_t handleLine[64];
        swprintf(handleLine, 64, L"CONNECTION HANDLE: 0X%08X", h);
        EXPECT_EQ(f.lines[0], L"START TIME: 13:45:1.42");
        EXPECT_EQ(f.lines[1], handleLine);
        EXPECT_EQ(f.lines[2], L"LOCAL POINT: 10123:" + std::to_wstring(port));
        EXPECT_EQ(f.lines[3], L"REMOTE POINT: 192168077:80");

        // The example, byte for byte: blanks to the common width on every line.
        EXPECT_EQ(f.width, static_cast<size_t>(lineprefix::CommonWidth()));
        const std::wstring w(f.width, L' ');
        std::wstring elapsed = c.elapsed;
        elapsed.resize(30, L' ');
        const std::wstring entry = w + L"\r\n" + w + elapsed + L"WRITE\t5 bytes\r\n" + w + L"48 65 6C 6C 6F " +
                                   std::wstring(33, L' ') + L"   Hello\r\n";
        const std::vector<BYTE> expected = logtest::ToUtf16Le(entry);
        ASSERT_GE(f.bytes.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.bytes.end() - expected.size()))
            << dumptest::Describe(f);
    }
}

// 20 bytes: the entry line and two hex lines, the second four bytes and
// 12 x 3 blanks before the separator; 00 0A 20 41 C3 show as ". . blank A .";
// a second close writes nothing, nor does data after the close.
TEST_F(DumpCore, HexLinesAndOneCloseEntry) {
    CDataLog& d = Make();
    const KSHANDLE h = 0x01000101;
    queries.AddTcp(h, 6001);
    d.OnNewConnection(h);
    BYTE twenty[20];
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<BYTE>(0x30 + i);  // "0123456789:;<=>?@ABC"
    d.LogData(h, 0, twenty, 20);
    const BYTE mixed[] = {0x00, 0x0A, 0x20, 0x41, 0xC3};
    d.LogData(h, 1, mixed, 5);
    d.LogData(h, 1, "", 0);
    d.OnConnectionClosed(h);
    d.OnConnectionClosed(h);
    d.LogData(h, 0, "late", 4);
    EXPECT_EQ(d.OpenDumps(), 0u);

    DumpFile f = Finish(NameOf(6001));
    ASSERT_EQ(f.lines.size(), 4u + 4 + 3 + 2 + 2) << dumptest::Describe(f);
    EXPECT_EQ(f.lines[4], L"");
    EXPECT_TRUE(dumptest::IsEntry(f.lines[5], L"WRITE\t20 bytes")) << logtest::Narrow(f.lines[5]);
    EXPECT_EQ(f.lines[6], L"30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F    0123456789:;<=>?");
    EXPECT_EQ(f.lines[7], L"40 41 42 43" + std::wstring(1 + 12 * 3 + 3, L' ') + L"@ABC");
    EXPECT_EQ(f.lines[7].size(), 12u + 36 + 3 + 4);
    EXPECT_TRUE(dumptest::IsEntry(f.lines[9], L"READ\t5 bytes"));
    EXPECT_EQ(f.lines[10], L"00 0A 20 41 C3 " + std::wstring(33 + 3, L' ') + L".. A.");
    EXPECT_TRUE(dumptest::IsEntry(f.lines[12], L"READ\t0 bytes")) << "a length of 0 writes the entry line only";
    EXPECT_TRUE(dumptest::IsEntry(f.lines[14], L"CONNECTION CLOSED"));
    EXPECT_EQ(f.Count(L"CONNECTION CLOSED"), 1u);
}

// The value is read at every start: absent, 0, then 1, then 0 again.
TEST_F(DumpCore, SwitchIsReadAtEveryStart) {
    key.RemoveValue(logtest::kDumpValue);
    CDataLog& d = Make();
    const KSHANDLE a = 0x01000201, b = 0x01000202, c = 0x01000203, e = 0x01000204;
    for (KSHANDLE h : {a, b, c, e}) queries.AddTcp(h, static_cast<unsigned short>(h & 0xFFFF));
    d.OnNewConnection(a);
    d.LogData(a, 0, "x", 1);
    EXPECT_FALSE(d.HasLogger()) << "absent";
    key.SetValue(logtest::kDumpValue, 0);
    d.OnNewConnection(b);
    EXPECT_FALSE(d.HasLogger()) << "0";
    key.SetValue(logtest::kDumpValue, 1);
    d.OnNewConnection(c);
    EXPECT_TRUE(d.HasLogger());
    key.SetValue(logtest::kDumpValue, 0);
    d.OnNewConnection(e);
    d.LogData(c, 0, "still", 5);  // a dump that started goes on
    d.OnConnectionClosed(c);
    d.ReleaseLogger();
    EXPECT_FALSE(HasFile(NameOf(0x201)));
    EXPECT_FALSE(HasFile(NameOf(0x202)));
    EXPECT_FALSE(HasFile(NameOf(0x204)));
    DumpFile f = Finish(NameOf(0x203));
    EXPECT_EQ(f.Count(L"WRITE\t5 bytes"), 1u) << dumptest::Describe(f);
}

// "DumpNetworkData" as reg.exe stores it: on for a nonzero REG_DWORD or
// decimal REG_SZ; off for any other type or size (the string "0" too), with
// one warning naming the value and its type for all the connections that
// start under it.
TEST_F(DumpCore, OnlyADwordOrADecimalStringSwitchesTheDump) {
    struct Case {
        const wchar_t* type;
        const wchar_t* data;
        bool on;
        bool warned;
    } cases[] = {
        {L"REG_DWORD", L"1", true, false},      {L"REG_SZ", L"1", true, false},
        {L"REG_SZ", L"0", false, false},        {L"REG_SZ", L"yes", false, true},
        {L"REG_BINARY", L"01000000", false, true}, {L"REG_QWORD", L"1", false, true},
        {L"REG_EXPAND_SZ", L"1", false, true},
    };
    KSHANDLE next = 0x01000301;
    for (const Case& c : cases) {
        SCOPED_TRACE(logtest::Narrow(std::wstring(c.type) + L" \"" + c.data + L"\""));
        ASSERT_EQ(logtest::RegAdd(L"HKCU\\" + key.Path(), logtest::kDumpValue, c.type, c.data), 0);
        CDataLog& d = Make();
        const size_t warningsBefore = DumpValueWarnings();
        for (int i = 0; i < 2; ++i) {
            const KSHANDLE h = next++;
            queries.AddTcp(h, static_cast<unsigned short>(h & 0xFFFF));
            d.OnNewConnection(h);
            d.LogData(h, 0, "x", 1);
            d.OnConnectionClosed(h);
        }
        d.ReleaseLogger();
        for (KSHANDLE h = next - 2; h < next; ++h)
            EXPECT_EQ(HasFile(NameOf(static_cast<unsigned short>(h & 0xFFFF))), c.on) << std::hex << h;
        EXPECT_EQ(DumpValueWarnings() - warningsBefore, c.warned ? 1u : 0u);
        if (c.warned) {
            bool named = false;
            for (const SessionLogCapture::Line& l : capture.Lines()) named = named || l.text.find(c.type) != std::wstring::npos;
            EXPECT_TRUE(named) << "names the type";
        }
    }
}

// A listener never gets a file, even when its connected event comes before
// its listen returned; the connections accepted from it do.
TEST_F(DumpCore, ListenersGetNoFileTheirAcceptedConnectionsDo) {
    CDataLog& d = Make();
    const KSHANDLE listener = 0x01000301, accepted = 0x01000302, other = 0x01000303, early = 0x01000304;
    for (KSHANDLE h : {listener, accepted, other, early}) queries.AddTcp(h, static_cast<unsigned short>(h & 0xFFFF));
    d.OnListen(listener);
    d.OnNewConnection(listener);  // a connection is waiting
    d.OnAccept(listener, accepted);
    d.OnAccept(0x01000399, other);  // not a listener the dump knows
    d.OnNewConnection(early);       // its event raced the listen
    d.OnListen(early);
    EXPECT_EQ(d.OpenDumps(), 1u);
    d.OnConnectionClosed(listener);
    d.OnConnectionClosed(accepted);
    d.ReleaseLogger();
    EXPECT_FALSE(HasFile(NameOf(0x301)));
    EXPECT_FALSE(HasFile(NameOf(0x303)));
    EXPECT_FALSE(HasFile(NameOf(0x304))) << "the early listener's file stayed";
    DumpFile f = Finish(NameOf(0x302));
    EXPECT_EQ(f.Count(L"CONNECTION CLOSED"), 1u);
}

// A close, or the handle's listen, that comes while its dump is being
// started (the name is asked for outside the lock) ends that dump: the close
// writes its entry once and leaves no record behind for later entries, the
// listener keeps no file.
TEST_F(DumpCore, CloseOrListenDuringTheStartEndsTheDump) {
    CDataLog& d = Make();
    const KSHANDLE closed = 0x01000501, listener = 0x01000502;
    for (KSHANDLE h : {closed, listener}) queries.AddTcp(h, static_cast<unsigned short>(h & 0xFFFF));
    queries.whileAsked = [&](KSHANDLE h) {
        if (h == closed) {
            d.OnConnectionClosed(h);
            d.OnConnectionClosed(h);
        }
        if (h == listener) d.OnListen(h);
    };
    d.OnNewConnection(closed);
    d.OnNewConnection(listener);
    queries.whileAsked = nullptr;
    EXPECT_EQ(d.OpenDumps(), 0u);
    d.LogData(closed, 0, "late", 4);
    d.OnConnectionClosed(listener);
    d.ReleaseLogger();
    EXPECT_FALSE(HasFile(NameOf(0x502))) << "the listener's file stayed";
    DumpFile f = Finish(NameOf(0x501));
    ASSERT_EQ(f.lines.size(), 4u + 2) << dumptest::Describe(f);
    EXPECT_TRUE(dumptest::IsEntry(f.lines[5], L"CONNECTION CLOSED")) << dumptest::Describe(f);
}

// Without the connection manager's answers (error 21) the names fall back to
// a UUID and the points read all zero; a tunnel then has no session lines.
TEST_F(DumpCore, WithoutTheManagerNamesFallBackToAUuid) {
    CDataLog& d = Make(false);
    d.OnNewConnection(0x01000401);
    d.OnNewConnection(0x00800401);
    d.ReleaseLogger();
    for (const wchar_t* kind : {L"tcp_", L"ts_"}) {
        SCOPED_TRACE(logtest::Narrow(kind));
        std::vector<std::wstring> files = dumptest::DumpFiles(kModule, std::wstring(kind) + L"*");
        ASSERT_EQ(files.size(), 1u);
        std::wstring name = dumptest::BaseName(files[0]);
        std::wstring uuid = name.substr(wcslen(kind), 36);
        GUID g;
        EXPECT_EQ(UuidFromStringW(reinterpret_cast<RPC_WSTR>(&uuid[0]), &g), RPC_S_OK) << logtest::Narrow(name);
        EXPECT_EQ(name[wcslen(kind) + 36], L'-');
        DumpFile f = dumptest::ReadDump(files[0]);
        if (kind[1] == L'c') {
            ASSERT_EQ(f.lines.size(), 4u) << dumptest::Describe(f);
            EXPECT_EQ(f.lines[2], L"LOCAL POINT: 0000:0");
            EXPECT_EQ(f.lines[3], L"REMOTE POINT: 0000:0");
        } else {
            EXPECT_EQ(f.lines.size(), 2u) << dumptest::Describe(f);
        }
    }
    EXPECT_EQ(capture.Count(LOG_ERROR, L"CDataLog::OnNewConnection: Failed to call g_pConnMgr->GetConnectionInfo(). "
                                       L"hConnection=0X01000401, dwLastError=21"),
              1u);
    EXPECT_EQ(capture.Count(LOG_ERROR, L"CDataLog::OnNewConnection: Failed to call g_pConnMgr->GetTsSessionInfo(). "
                                       L"hConnection=0X00800401, dwLastError=21"),
              1u);
}

// The writer's queue has a limit: entries beyond it are not dumped, and the
// gap is marked where it is; an entry larger than the limit still goes when
// nothing waits. The writer is started only after the entries were queued.
// Before the writer runs nothing can make room: entries beyond the limit are
// left out, and the file marks the gap. Entries that fill the queue exactly
// all go.
TEST_F(DumpCore, EntriesBeyondTheQueueLimitWithoutAWriterAreMarkedAsNotDumped) {
    logtest::LoggerPtr logger = WriterLogger();
    ASSERT_TRUE(logger);
    {
        CDumpWriter writer(logger.get(), 64);
        writer.Open(2, NameOf(7003), {L"HEADER"});
        dumpformat::Elapsed t1, t2, t3;
        t1.seconds = 1;
        t2.seconds = 2;
        t3.seconds = 3;
        writer.Data(2, 0, t1, "twenty-four bytes.......", 24);
        writer.Data(2, 1, t2, "forty bytes.............................", 40);  // 64 of 64
        writer.Close(2, t3);
        ASSERT_EQ(writer.Start(), 0u);
    }
    {
        DumpFile exact = Finish(NameOf(7003));
        EXPECT_EQ(exact.Count(L"WRITE\t24 bytes"), 1u) << dumptest::Describe(exact);
        EXPECT_EQ(exact.Count(L"READ\t40 bytes"), 1u) << dumptest::Describe(exact);
        for (const std::wstring& l : exact.lines) EXPECT_EQ(l.find(L"NOT DUMPED"), std::wstring::npos) << l;
    }
    logger = WriterLogger();
    ASSERT_TRUE(logger);
    {
        CDumpWriter writer(logger.get(), 64);
        writer.Open(1, NameOf(7001), {L"HEADER"});
        dumpformat::Elapsed t1, t2, t3, t4;
        t1.seconds = 1;
        t2.seconds = 2;
        t3.seconds = 3;
        t4.seconds = 4;
        const std::string big(100, 'b');
        writer.Data(1, 0, t1, big.data(), 100);  // over the limit, but nothing waits
        writer.Data(1, 0, t2, "forty bytes.............................", 40);
        writer.Data(1, 1, t3, "thirty bytes..................", 30);
        writer.Close(1, t4);
        ASSERT_EQ(writer.Start(), 0u);
    }
    logger.reset();
    DumpFile f = Finish(NameOf(7001));
    ASSERT_EQ(f.lines.size(), 1u + 2 + 7 + 2 + 2) << dumptest::Describe(f);
    EXPECT_EQ(f.lines[0], L"HEADER");
    EXPECT_TRUE(dumptest::IsEntry(f.lines[2], L"WRITE\t100 bytes"));
    EXPECT_EQ(f.lines[9].substr(0, 4), L"62 6");
    EXPECT_EQ(f.lines[11], std::wstring(L"2.000000000") + std::wstring(19, L' ') + L"NOT DUMPED\t2 entries, 70 bytes");
    EXPECT_EQ(f.lines[13], std::wstring(L"4.000000000") + std::wstring(19, L' ') + L"CONNECTION CLOSED");
}

// A running writer makes room: a producer faster than the writer waits, and
// every entry reaches the file in its order.
TEST_F(DumpCore, AFullQueueHoldsTheTrafficBackAndLosesNothing) {
    logtest::LoggerPtr logger = WriterLogger();
    ASSERT_TRUE(logger);
    const int kEntries = 300;
    {
        CDumpWriter writer(logger.get(), 64);
        ASSERT_EQ(writer.Start(), 0u);
        writer.Open(1, NameOf(7002), {L"HEADER"});
        for (int i = 0; i < kEntries; ++i) {
            dumpformat::Elapsed at;
            at.seconds = static_cast<ULONGLONG>(i);
            const std::string bytes(40, static_cast<char>('A' + i % 26));
            writer.Data(1, 0, at, bytes.data(), 40);
        }
        dumpformat::Elapsed end;
        end.seconds = kEntries;
        writer.Close(1, end);
    }
    logger.reset();
    DumpFile f = Finish(NameOf(7002));
    // The header, then per entry a blank, the entry line and three hex lines, then the close.
    ASSERT_EQ(f.lines.size(), 1u + 5u * kEntries + 2) << dumptest::Describe(f);
    for (int i = 0; i < kEntries; ++i) {
        const size_t at = 1 + 5 * static_cast<size_t>(i);
        ASSERT_TRUE(dumptest::IsEntry(f.lines[at + 1], L"WRITE\t40 bytes")) << i << ": " << f.lines[at + 1];
        wchar_t hex[4];
        swprintf(hex, 4, L"%02X", 'A' + i % 26);
        ASSERT_EQ(f.lines[at + 2].substr(0, 2), std::wstring(hex)) << i;
    }
    EXPECT_TRUE(dumptest::IsEntry(f.lines.back(), L"CONNECTION CLOSED"));
}


// Several writer threads (one per core by default, at most four): each dump
// belongs to one of them, so the entries that eight threads write to eight
// dumps at once all reach their own files, each file in the order its entries came. A small queue keeps the producers
// waiting for room while the writers take turns.
TEST_F(DumpCore, DumpsWrittenAtOnceByManyThreadsKeepTheirEntriesInOrder) {
    logtest::LoggerPtr logger = WriterLogger();
    ASSERT_TRUE(logger);
    const int kDumps = 8;
    const int kEntries = 200;
    {
        SYSTEM_INFO si = {};
        GetSystemInfo(&si);
        const unsigned cores = si.dwNumberOfProcessors ? static_cast<unsigned>(si.dwNumberOfProcessors) : 1u;
        EXPECT_EQ(CDumpWriter(logger.get(), 256).WriterThreads(), cores < 4u ? cores : 4u)
            << "by default one writer per core, at most four";
        CDumpWriter writer(logger.get(), 256, 4);
        ASSERT_EQ(writer.WriterThreads(), 4u);
        ASSERT_EQ(writer.Start(), 0u);
        for (int d = 1; d <= kDumps; ++d) writer.Open(d, NameOf(static_cast<unsigned short>(7100 + d)), {L"HEADER"});
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(go, nullptr);
        std::vector<std::thread> producers;
        for (int d = 1; d <= kDumps; ++d)
            producers.emplace_back([&writer, go, d] {
                WaitForSingleObject(go, INFINITE);
                for (int i = 0; i < kEntries; ++i) {
                    char bytes[17];
                    snprintf(bytes, sizeof(bytes), "dump %d entry %03d", d, i);
                    dumpformat::Elapsed at;
                    at.seconds = static_cast<ULONGLONG>(i);
                    writer.Data(d, static_cast<DWORD>(i % 2), at, bytes, 16);
                }
                dumpformat::Elapsed end;
                end.seconds = kEntries;
                writer.Close(d, end);
            });
        SetEvent(go);
        for (std::thread& t : producers) t.join();
        CloseHandle(go);
    }
    logger.reset();
    for (int d = 1; d <= kDumps; ++d) {
        DumpFile f = Finish(NameOf(static_cast<unsigned short>(7100 + d)));
        // The header, then per entry a blank, the entry line and one hex line, then the close.
        ASSERT_EQ(f.lines.size(), 1u + 3u * kEntries + 2) << "dump " << d << ": " << dumptest::Describe(f);
        EXPECT_EQ(f.lines[0], L"HEADER");
        for (int i = 0; i < kEntries; ++i) {
            const size_t at = 1 + 3 * static_cast<size_t>(i);
            ASSERT_TRUE(dumptest::IsEntry(f.lines[at + 1], i % 2 ? L"READ\t16 bytes" : L"WRITE\t16 bytes"))
                << "dump " << d << " entry " << i << ": " << logtest::Narrow(f.lines[at + 1]);
            wchar_t text[17];
            swprintf(text, 17, L"dump %d entry %03d", d, i);
            ASSERT_EQ(f.lines[at + 2].substr(dumpformat::kHexLineUnits - 16), std::wstring(text)) << "dump " << d;
        }
        EXPECT_TRUE(dumptest::IsEntry(f.lines.back(), L"CONNECTION CLOSED"));
    }
}

// The text of a hex line as the format gives it, built here byte by byte.
std::wstring ExpectedHexLine(const BYTE* data, size_t count) {
    std::wstring line;
    wchar_t pair[4];
    for (size_t i = 0; i < count; ++i) {
        swprintf(pair, 4, L"%02X ", data[i]);
        line += pair;
    }
    line += std::wstring((16 - count) * 3 + 3, L' ');
    for (size_t i = 0; i < count; ++i) line += (isgraph(data[i]) || data[i] == ' ') ? wchar_t(data[i]) : L'.';
    return line;
}

// Entries far larger than a write block, between short ones and on two
// dumps in turn: every hex line is the one the format gives for its bytes,
// whichever block it fell into and whatever came before it there.
TEST_F(DumpCore, LongEntriesAreDumpedLineForLine) {
    logtest::LoggerPtr logger = WriterLogger();
    ASSERT_TRUE(logger);
    const DWORD sizes[] = {70000, 5, 16000, 33, 200000, 16, 0, 131072, 17};
    std::vector<std::vector<BYTE>> entries;
    DWORD seed = 12345;
    for (DWORD n : sizes) {
        std::vector<BYTE> bytes(n);
        for (BYTE& b : bytes) b = static_cast<BYTE>((seed = seed * 1103515245 + 12345) >> 16);
        entries.push_back(bytes);
    }
    {
        CDumpWriter writer(logger.get(), 1u << 20, 1);
        ASSERT_EQ(writer.Start(), 0u);
        for (DWORD d = 1; d <= 2; ++d) writer.Open(d, NameOf(static_cast<unsigned short>(7200 + d)), {L"HEADER"});
        dumpformat::Elapsed at;
        for (const std::vector<BYTE>& e : entries)
            for (DWORD d = 1; d <= 2; ++d) writer.Data(d, 0, at, e.data(), static_cast<DWORD>(e.size()));
        for (DWORD d = 1; d <= 2; ++d) writer.Close(d, at);
    }
    logger.reset();
    for (DWORD d = 1; d <= 2; ++d) {
        DumpFile f = Finish(NameOf(static_cast<unsigned short>(7200 + d)));
        size_t line = 1;
        for (size_t e = 0; e < entries.size(); ++e) {
            ASSERT_LT(line + 1, f.lines.size());
            EXPECT_EQ(f.lines[line], L"");
            ASSERT_TRUE(dumptest::IsEntry(f.lines[line + 1], L"WRITE\t" + std::to_wstring(sizes[e]) + L" bytes"))
                << "dump " << d << " entry " << e << ": " << logtest::Narrow(f.lines[line + 1]);
            line += 2;
            for (size_t at = 0; at < entries[e].size(); at += 16, ++line) {
                ASSERT_LT(line, f.lines.size());
                const size_t count = std::min<size_t>(16, entries[e].size() - at);
                ASSERT_EQ(f.lines[line], ExpectedHexLine(entries[e].data() + at, count))
                    << "dump " << d << " entry " << e << " byte " << at;
            }
        }
        ASSERT_EQ(f.lines.size(), line + 2) << "dump " << d;
        EXPECT_TRUE(dumptest::IsEntry(f.lines.back(), L"CONNECTION CLOSED"));
    }
}

}  // namespace
