// A host that unloads the library after KsCleanUp: FreeLibrary takes it out
// of the process, whatever it was used for, and a reload works again. Its
// own process, with no other holder of the library: the test loads and frees
// it itself.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "helpers/TlsCerts.h"
#include "mvksapi.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const wchar_t kDll[] = L"mvksapi.dll";
const int kCycles = 20;

// The exports one cycle uses, from the module just loaded.
struct Loaded {
    HMODULE module = nullptr;
    decltype(&::KsInit) KsInit = nullptr;
    decltype(&::KsCleanUp) KsCleanUp = nullptr;
    decltype(&::KsResolveAddressW) KsResolveAddressW = nullptr;
    decltype(&::KsFreeProtocolParameter) KsFreeProtocolParameter = nullptr;
    decltype(&::KsConnectTo) KsConnectTo = nullptr;
    decltype(&::KsWriteData) KsWriteData = nullptr;
    decltype(&::KsCloseConnection) KsCloseConnection = nullptr;
    decltype(&::KsSslCheckCertificate) KsSslCheckCertificate = nullptr;
    decltype(&::KsRegisterConnectionEventsCallback) KsRegisterConnectionEventsCallback = nullptr;

    bool Load() {
        module = LoadLibraryW(kDll);
        if (!module) return false;
        return Find(&KsInit, "KsInit") && Find(&KsCleanUp, "KsCleanUp") && Find(&KsResolveAddressW, "KsResolveAddressW") &&
               Find(&KsFreeProtocolParameter, "KsFreeProtocolParameter") && Find(&KsConnectTo, "KsConnectTo") &&
               Find(&KsWriteData, "KsWriteData") && Find(&KsCloseConnection, "KsCloseConnection") &&
               Find(&KsSslCheckCertificate, "KsSslCheckCertificate") &&
               Find(&KsRegisterConnectionEventsCallback, "KsRegisterConnectionEventsCallback");
    }
    template <typename F>
    bool Find(F* out, const char* name) {
        *out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        return *out != nullptr;
    }
};

// A plain Winsock listener on 127.0.0.1, outside the library.
class LoopbackListener {
public:
    LoopbackListener() {
        m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof(a);
        if (m_socket == INVALID_SOCKET || bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(m_socket, 4) != 0 || getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~LoopbackListener() {
        if (m_socket != INVALID_SOCKET) closesocket(m_socket);
    }
    DWORD Port() const { return m_port; }
    // Takes one connection and reads until it has n bytes or it ends.
    size_t AcceptAndRead(size_t n) {
        SOCKET s = accept(m_socket, nullptr, nullptr);
        if (s == INVALID_SOCKET) return 0;
        DWORD timeout = 10000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
        size_t got = 0;
        char buffer[256];
        while (got < n) {
            int r = recv(s, buffer, sizeof(buffer), 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        closesocket(s);
        return got;
    }

private:
    SOCKET m_socket = INVALID_SOCKET;
    DWORD m_port = 0;
};

class Unload : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
        ASSERT_EQ(GetModuleHandleW(kDll), nullptr) << "nothing else in this process holds the library";
    }
    void TearDown() override { WSACleanup(); }
};

// The context is an event handle, set when the connection is made.
void CALLBACK OnConnected(KSHANDLE, DWORD, DWORD context) {
    SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(context)));
}

// One TCP connection that carries a few bytes.
void UseTcp(Loaded& dll, LoopbackListener& peer) {
    HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(connected, nullptr);
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{connected};
    ProtocolParameter* record = nullptr;
    ASSERT_TRUE(dll.KsResolveAddressW(2, L"127.0.0.1", peer.Port(), &record));
    KSHANDLE h = dll.KsConnectTo(record, FALSE, 1);
    dll.KsFreeProtocolParameter(record);
    ASSERT_NE(h, 0u) << GetLastError();
    ASSERT_TRUE(dll.KsRegisterConnectionEventsCallback(h, CONN_EVENT_CONNECTED, OnConnected,
                                                       static_cast<DWORD>(reinterpret_cast<uintptr_t>(connected))));
    // Registered after the connect may have finished: the event is delivered late then.
    ASSERT_EQ(WaitForSingleObject(connected, 10000), WAIT_OBJECT_0);
    char data[] = "abcdefgh";
    DWORD count = 8;
    ASSERT_TRUE(dll.KsWriteData(h, data, &count, 0)) << GetLastError();
    EXPECT_EQ(peer.AcceptAndRead(8), 8u);
    dll.KsCloseConnection(h);
}

// A TLS file check: OpenSSL is set up in full and reads a certificate.
void UseTls(Loaded& dll, LoopbackListener&) {
    ASSERT_TRUE(tlscerts::Available());
    EXPECT_TRUE(dll.KsSslCheckCertificate(tlscerts::Path("server.pem").c_str())) << GetLastError();
    EXPECT_FALSE(dll.KsSslCheckCertificate(L"no-such-certificate.pem"));
}

TEST_F(Unload, FreeLibraryAfterCleanUpUnloadsAndAReloadWorks) {
    struct Case {
        const char* name;
        std::function<void(Loaded&, LoopbackListener&)> use;
    };
    const Case cases[] = {{"TCP connection", UseTcp}, {"TLS file checks", UseTls}};
    LoopbackListener peer;
    ASSERT_NE(peer.Port(), 0u);
    // Thread-local slots the library's state left taken in the process
    // after it was unloaded (OpenSSL's keys, if it were not cleaned up).
    auto freeSlots = [] {
        std::vector<DWORD> taken;
        for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(slot);
        for (DWORD slot : taken) TlsFree(slot);
        return taken.size();
    };
    std::vector<size_t> freeBefore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freeBefore.push_back(freeSlots());
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            SCOPED_TRACE(cycle);
            Loaded dll;
            ASSERT_TRUE(dll.Load()) << GetLastError();
            ASSERT_EQ(dll.KsInit(), 0u);
            ASSERT_NO_FATAL_FAILURE(c.use(dll, peer));
            dll.KsCleanUp();
            ASSERT_TRUE(FreeLibrary(dll.module));
            ASSERT_EQ(GetModuleHandleW(kDll), nullptr) << "still loaded after FreeLibrary";
        }
    }
    // TLS cycles leave no more taken than as many cycles that never start OpenSSL.
    const size_t freeAfter = freeSlots();
    ASSERT_EQ(freeBefore.size(), 2u);
    EXPECT_LE(freeBefore[1] - freeAfter, freeBefore[0] - freeBefore[1])
        << "free slots: " << freeBefore[0] << " before, " << freeBefore[1] << " after the TCP cycles, " << freeAfter
        << " after the TLS cycles";
}

}  // namespace
