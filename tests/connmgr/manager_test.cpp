// The connection manager on its own (no exports): paths the exports cannot
// reach, such as an accept with a time-out, and the manager after Stop.
#include "common/CompletionPort.h"
#include "connmgr/ConnectionManager.h"

#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

// Zeroing the record first leaves every field not set here at 0, so a test depends only on the
// type, the loopback address and the port.
ProtocolParameter TcpRecord(unsigned short port) {
    ProtocolParameter rec = {};
    rec.iTypeProtocol = KS_PROTOCOL_TCP;
    wcscpy(rec.szAddress, L"127.0.0.1");
    rec.dwPort = port;
    return rec;
}

// Listeners, their accepts and closes run on the process's completion port,
// which KsInit starts for the exports.
class PortEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(completionport::Start(), 0u); }
    void TearDown() override { completionport::Stop(); }
};
::testing::Environment* const g_portEnvironment = ::testing::AddGlobalTestEnvironment(new PortEnvironment);

}  // namespace

TEST(ConnectionManager, AcceptWithNothingWaitingEndsAfterItsTimeOut) {
    CConnectionManager mgr;
    ProtocolParameter rec = TcpRecord(testenv::FreeTcpPort());
    KSHANDLE listener = 0;
    ASSERT_EQ(mgr.ListenFrom(&rec, &listener, FALSE), 0u);
    ASSERT_EQ(listener, 0x01000001u);

    // Starts non-zero so that the check for 0 below proves the failed accept wrote to it.
    KSHANDLE h = 123;
    DWORD start = GetTickCount();
    EXPECT_EQ(mgr.Accept(listener, 200, &h), static_cast<DWORD>(WSAEWOULDBLOCK));
    // The bound is below the 200 ms asked for because GetTickCount moves in coarse steps; the
    // unsigned subtraction stays right if the counter wraps.
    EXPECT_GE(GetTickCount() - start, 150u);
    EXPECT_EQ(h, 0u);

    // The number the failed accept took is not seen.
    ProtocolParameter other = TcpRecord(testenv::FreeTcpPort());
    KSHANDLE next = 0;
    ASSERT_EQ(mgr.ListenFrom(&other, &next, FALSE), 0u);
    // The listener got 0x01000001 and the failed accept used up 0x01000002, so this listener gets
    // 0x01000003.
    EXPECT_EQ(next, 0x01000003u);
    EXPECT_EQ(mgr.CloseConnection(listener), 0u);
    EXPECT_EQ(mgr.CloseConnection(listener), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ConnectionManager, AfterStopCloseDoesNothingAndTheDestructorClosesWhatIsLeft) {
    const unsigned short port = testenv::FreeTcpPort();
    {
        // The inner scope makes the destructor run before the last port check.
        CConnectionManager mgr;
        ProtocolParameter rec = TcpRecord(port);
        KSHANDLE listener = 0;
        ASSERT_EQ(mgr.ListenFrom(&rec, &listener, FALSE), 0u);
        mgr.Stop();
        // A live listener, zero and two numbers never handed out here all give 0; before Stop,
        // closing an unknown handle gives ERROR_FILE_NOT_FOUND.
        for (KSHANDLE h : {listener, KSHANDLE(0), KSHANDLE(0x00800001), KSHANDLE(0x01000099)}) EXPECT_EQ(mgr.CloseConnection(h), 0u) << std::hex << h;
        DWORD state = 0xDEAD;
        EXPECT_EQ(mgr.GetConnectionState(listener, &state), 0u) << "still registered";
        // An exclusive bind fails while another socket holds the port, which shows that the close
        // after Stop left the listener open.
        EXPECT_FALSE(testenv::CanListenOnPort(port, SO_EXCLUSIVEADDRUSE)) << "the listener does not hold its port";
    }
    // The listener left open went with the manager, and its port with it.
    EXPECT_TRUE(testenv::CanListenOnPort(port, SO_EXCLUSIVEADDRUSE));
}

TEST(ConnectionManager, NoTunnelCarriesAnyHandleYet) {
    CConnectionManager mgr;
    SessionInfo info = {};
    std::wstring guid;
    EXPECT_EQ(mgr.GetTsSessionInfo(0x01000001u, &info, &guid), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(mgr.GetTsSessionInfo(0x00800001u, &info, &guid), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CTcpConnectionRef ref;
    EXPECT_EQ(mgr.FindTcpConnection(0x01000001u, &ref), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(ref);
}
