// What a TCP connection writes to the process log: the diagnostic lines, and
// the level-10 data dumps only when that level is on.
#include "logging/LevelValueGuard.h"
#include "logging/LogTestFiles.h"
#include "tcp/TcpTestFixture.h"

#include <algorithm>
#include <string>

using namespace tcppeers;

namespace {

// The session and process ids in the name keep out the logs of other processes. The folder is
// joined directly, so it has to end with a separator.
std::wstring LogPattern(const std::wstring& folder) {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return folder + L"tcp_log_lines_test-mvksapi-" + std::to_wstring(session) + L"-" +
           std::to_wstring(GetCurrentProcessId()) + L"_*.txt";
}

// One exchange with a plain peer; returns everything logged meanwhile.
std::wstring RunAndReadLog(DWORD level, unsigned short* portOut) {
    // The level is set before KsInit, so the whole run is logged at it.
    logtest::LevelValueGuard::Set(level);
    std::wstring folder = logtest::LogFolder();
    std::wstring pattern = LogPattern(folder);
    // The pattern is cut back to the bare file name, as the folder is passed separately. Files
    // left under the same process id would otherwise mix into the text returned.
    logtest::DeleteMatching(folder, pattern.substr(folder.size()));

    DllApi& api = DllApi::Get();
    // The tests below have no fixture, so each run starts the library here and ends it with
    // KsCleanUp.
    EXPECT_EQ(api.KsInit(), 0u);
    RawListener peer;
    *portOut = peer.Port();
    EventRecorder& events = NewRecorder();
    KSHANDLE h = ConnectAndWait(peer.Port(), &events);
    // Handle numbers start over with each KsInit. The log prints this one in hex as conn=1000001,
    // which the expected lines rely on.
    EXPECT_EQ(h, 0x01000001u);
    RawSocket remote = peer.Accept();
    EXPECT_EQ(WriteAll(h, "Hello", 5), 0u);
    EXPECT_EQ(RawRecv(remote.get(), 5).size(), 5u);
    RawSendAll(remote.get(), "abc", 3);
    char buf[10];
    DWORD count = sizeof(buf);
    // Ten bytes are asked for and three were sent, so the read waits out its 100 ms and then
    // succeeds with those three. That one call produces both the time-out line and the dump of the
    // data.
    EXPECT_TRUE(api.KsReadData(h, buf, &count, 100));  // 3 bytes, after a time-out
    api.KsCloseConnection(h);
    // The clean-up joins the connection's threads, so their exit lines are written before the
    // files are read.
    api.KsCleanUp();

    std::wstring text;
    // The log may be spread over several files; their texts are joined, and each file is deleted
    // once read.
    for (const std::wstring& f : logtest::List(pattern)) {
        text += logtest::ReadText(folder + f);
        DeleteFileW((folder + f).c_str());
    }
    return text;
}

// The whole line of text that contains needle ("" when none does), without its CR LF.
std::wstring LineWith(const std::wstring& text, const std::wstring& needle) {
    // In "A\r\nB x\r\n" the needle x is at 5, the line feed before it at 2 and the next CR LF at
    // 6, so the result is characters 3 to 5, "B x".
    size_t at = text.find(needle);
    if (at == std::wstring::npos) return std::wstring();
    size_t begin = text.rfind(L'\n', at);
    // Without an earlier line feed the needle is in the first line, which begins at 0.
    begin = begin == std::wstring::npos ? 0 : begin + 1;
    size_t end = text.find(L"\r\n", at);
    return text.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
}

}  // namespace

TEST(TcpLog, LinesOfAConnectionsLife) {
    logtest::LevelValueGuard restore;
    unsigned short port = 0;
    std::wstring text = RunAndReadLog(10, &port);
    const std::wstring expected[] = {
        L"KsConnectTo: try to connect to base product port: " + std::to_wstring(port) + L"...",
        L"CTcpConnection::Connect: connect to 127.0.0.1:" + std::to_wstring(port) + L", conn=1000001",
        L"CTcpConnection::ConnectThread: Started, conn=1000001",
        L"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: connected, conn=1000001",
        L"CTcpConnection::ReadEventThread: Started, conn=1000001",
        L"CTcpConnection::Write:  (conn=1000001)",
        L"CTcpConnection::Read: Data not received, timeout, conn=1000001",
        L"CTcpConnection::Read: (conn=1000001)",
        L"CTcpConnection::~CTcpConnection: removing connection, conn=1000001",
        L"CTcpConnection::ReadEventThread: exit thread, conn=1000001",
        L"CTcpConnection::Close: conn=1000001",
    };
    // Each line is looked for on its own, so their order in the log is not checked; the threads
    // may write in varying order.
    for (const std::wstring& line : expected) {
        EXPECT_NE(text.find(line), std::wstring::npos) << logtest::Narrow(line) << "\n--- log:\n" << logtest::Narrow(text);
    }
}

// Every block read or written is dumped at level 10, and at no level below it.
TEST(TcpLog, DataDumpsAppearFromLevelTenOnWithTheirTagAndBytes) {
    logtest::LevelValueGuard restore;
    unsigned short port = 0;
    for (DWORD level : {2u, 3u, 4u, 9u}) {
        SCOPED_TRACE(level);
        std::wstring text = RunAndReadLog(level, &port);
        // Shows that the log was written and read at this level; without it, an empty text would
        // pass the two checks for missing dumps.
        EXPECT_NE(text.find(L"CTcpConnection::Connect: connect to"), std::wstring::npos) << logtest::Narrow(text);
        EXPECT_EQ(text.find(L"CTcpConnection::Write:  (conn="), std::wstring::npos) << logtest::Narrow(text);
        EXPECT_EQ(text.find(L"CTcpConnection::Read: (conn="), std::wstring::npos) << logtest::Narrow(text);
    }
    std::wstring text = RunAndReadLog(10, &port);
    // "Hello" went out, "abc" came in; LogData's tag has no blank before its bracket.
    struct Dump {
        // line finds the entry and bytes is the hex dump that must follow it directly.
        const wchar_t* line;
        const wchar_t* bytes;
    } dumps[] = {
        {L"CTcpConnection::Write:  (conn=1000001)", L" 48 65 6c 6c 6f"},
        {L"CTcpConnection::Read: (conn=1000001)", L" 61 62 63"},
    };
    for (const Dump& d : dumps) {
        std::wstring line = LineWith(text, d.line);
        ASSERT_FALSE(line.empty()) << logtest::Narrow(d.line) << "\n--- log:\n" << logtest::Narrow(text);
        const size_t tag = line.find(L"[LOGLEVEL:10]: ");
        EXPECT_NE(tag, std::wstring::npos) << logtest::Narrow(line);
        // The tag belongs to the prefix of the line, ahead of the function name and the data.
        EXPECT_LT(tag, line.find(d.line)) << logtest::Narrow(line);
        const std::wstring tail = std::wstring(d.line) + d.bytes;
        // Checks that the line ends with tail, so no further bytes may follow the dump. For "abc"
        // tail has 45 characters, so a line of 100 is compared from 55 on. The min keeps the start
        // from going below 0 when the line is shorter than tail; the comparison then simply fails.
        EXPECT_EQ(line.compare(line.size() - std::min(line.size(), tail.size()), std::wstring::npos, tail), 0)
            << logtest::Narrow(line);
    }
}
