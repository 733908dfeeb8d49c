// The library against peers on the Linux side of Wine (python3, started by
// tcp_linux_peer.sh, which passes their ports in the environment).
#include "tcp/TcpTestFixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tcppeers;

namespace {

// An unset variable and one that doesn't start with a number both give 0, which the tests take as
// the sign to skip.
unsigned short PortFromEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? static_cast<unsigned short>(std::atoi(v)) : 0;
}

// Writes the port to the Linux file path, whole or not at all (the client
// reads it as soon as it is there).
bool WritePortFile(const std::string& unixPath, unsigned short port) {
    const std::wstring path = testenv::ToWindowsPath(unixPath);
    const std::wstring part = path + L".part";
    FILE* f = _wfopen(part.c_str(), L"w");
    if (f == nullptr) return false;
    const bool written = std::fprintf(f, "%u\n", port) > 0;
    if (std::fclose(f) != 0 || !written) return false;
    return MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

// The bytes the Linux sender writes (stream() in tcp_linux_peer.py).
char StreamByte(uint64_t i) { return static_cast<char>(((i * 2654435761ull) >> 13) & 0xFF); }

}  // namespace

TEST_F(TcpTest, LinuxEchoServerReturnsEveryByte) {
    unsigned short port = PortFromEnv("MVKS_LINUX_ECHO_PORT");
    if (port == 0) GTEST_SKIP() << "run through tcp_linux_peer.sh";
    EventRecorder& events = NewRecorder();
    KSHANDLE h = ConnectAndWait(port, &events);
    ASSERT_NE(h, 0u) << events.Describe();
    // Three blocks over one connection, each read back in full before the next is sent. The size
    // also serves as the seed, so the blocks differ.
    for (size_t size : {size_t(1), size_t(1460), size_t(3u << 20)}) {
        std::vector<char> sent = Pattern(static_cast<uint32_t>(size), size);
        ASSERT_EQ(WriteAll(h, sent.data(), size), 0u);
        std::vector<char> back;
        ASSERT_EQ(ReadExactly(h, size, &back), 0u) << size;
        EXPECT_EQ(FirstMismatch(sent, back), -1) << size;
    }
}

TEST_F(TcpTest, LinuxSenderThatClosesDeliversEverythingThenNotReady) {
    unsigned short port = PortFromEnv("MVKS_LINUX_SEND_PORT");
    if (port == 0) GTEST_SKIP() << "run through tcp_linux_peer.sh";
    size_t size = std::strtoul(std::getenv("MVKS_LINUX_SEND_SIZE"), nullptr, 10);
    EventRecorder& events = NewRecorder();
    KSHANDLE h = ConnectAndWait(port, &events);
    ASSERT_NE(h, 0u) << events.Describe();

    std::vector<char> got;
    // Asks for one byte more than the sender writes, so the read has to run into the close. For
    // 1000 bytes it asks for 1001, and should get 1000 together with ERROR_NOT_READY.
    DWORD end = ReadExactly(h, size + 1, &got);
    EXPECT_EQ(end, static_cast<DWORD>(ERROR_NOT_READY));
    ASSERT_EQ(got.size(), size);
    // The value size stands for no wrong byte, as valid indexes end at size - 1. The loop stops at
    // the first difference.
    size_t bad = size;
    for (size_t i = 0; i < size && bad == size; ++i) {
        if (got[i] != StreamByte(i)) bad = i;
    }
    EXPECT_EQ(bad, size) << "first wrong byte";
    // The close is reported as an event too, which may come later than the failed read.
    EXPECT_TRUE(events.WaitFor(CONN_EVENT_CLOSED, 10000)) << events.Describe();
    api.KsCloseConnection(h);
}

TEST_F(TcpTest, LinuxClientIsEchoedByALibraryListener) {
    const char* portFile = std::getenv("MVKS_LINUX_CLIENT_PORT_FILE");
    if (portFile == nullptr) GTEST_SKIP() << "run through tcp_linux_peer.sh";
    // The listener takes its port first and then tells the client: a port
    // picked by the script could be taken by another test before the listen.
    unsigned short port = 0;
    KSHANDLE listener = ListenOnFreePort(&port);
    ASSERT_NE(listener, 0u) << GetLastError();
    ASSERT_TRUE(WritePortFile(portFile, port)) << GetLastError();
    KSHANDLE h = api.KsGetConnectionHandle(listener);
    ASSERT_NE(h, 0u) << GetLastError();
    // A read fills its whole count unless a wait times out, so short waits
    // keep the echo moving; the loop ends when the client closes.
    std::vector<char> buf(64 * 1024);
    size_t echoed = 0;
    DWORD start = GetTickCount();
    while (GetTickCount() - start < 60000) {
        DWORD count = static_cast<DWORD>(buf.size());
        if (!api.KsReadData(h, buf.data(), &count, 50)) {
            DWORD err = GetLastError();
            if (err == ERROR_TIMEOUT) continue;
            EXPECT_EQ(err, static_cast<DWORD>(ERROR_NOT_READY));
            break;
        }
        ASSERT_EQ(WriteAll(h, buf.data(), count), 0u);
        echoed += count;
    }
    EXPECT_EQ(echoed, 2000000u);
}
