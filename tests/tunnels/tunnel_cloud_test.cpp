// Cloud-storage data through the stand-in bridge: loaded once when two
// tunnel managers configure it at the same moment, blocks read back in order
// with ordinary data, data before the configuration dropped, the bridge's
// object released and its shutdown called at each manager's end.
#include "CloudBridgeInstall.h"
#include "TunnelRig.h"

#include "../../tools/cloudbridge/BridgeSource.h"

#include <thread>

using namespace tunneltest;
using namespace tunnelwire;

namespace {

std::string CloudData(DWORD connId, DWORD length, const std::string& file, uint64_t offset) {
    return Message(PROXYAPI_S3_DATA, 0, connId, 0, 0,
                   Bytes(&length, 4) + bridgesource::MakeBridgeSource(file, offset));
}

const std::string kBlob = Pattern(4096, 77);

class Cloud : public TunnelRig {
protected:
    // The largest block one notice may ask for: the whole blob.
    TunnelLimits Limits() override {
        TunnelLimits l;
        l.cloudBlockBytes = static_cast<DWORD>(kBlob.size());
        return l;
    }
    static void SetUpTestSuite() {
        ASSERT_TRUE(InstallBridge(L"mvksaws"));
        ASSERT_TRUE(WriteBridgeFile("blob.bin", kBlob));
    }
    bool Logged(DWORD level, const std::wstring& text) { return capture.Count(level, text) > 0; }
};

// First in this process: nothing has loaded the bridge yet.
TEST_F(Cloud, TwoManagersConfiguringAtOnceLoadTheBridgeOnce) {
    ASSERT_EQ(AwsApiLoadCount(), 0);
    const std::wstring otherName = name + L"-b";
    TunnelPipeFixture otherService(otherName);
    ASSERT_TRUE(otherService.Start());
    {
        CTSConnMgr other(otherName.c_str());
        ASSERT_EQ(other.Start(), 0u);
        ASSERT_TRUE(otherService.WaitForClients(1, 5000));
        const std::string config = Frame(Message(PROXYAPI_S3_CONFIG, 0, 1, 0, 0));
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread a([&] { WaitForSingleObject(go, INFINITE); service.SendRawToAll(config); });
        std::thread b([&] { WaitForSingleObject(go, INFINITE); otherService.SendRawToAll(config); });
        SetEvent(go);
        a.join();
        b.join();
        CloseHandle(go);
        ASSERT_TRUE(testenv::WaitFor([&] { return manager->HasCloudStorage() && other.HasCloudStorage(); }, 5000));
        EXPECT_EQ(AwsApiLoadCount(), 1);
        EXPECT_EQ(ReadBridgeStats().inits, 2);
        EXPECT_EQ(ReadBridgeStats().objects, 2);
    }
    // The ended manager released its object and called the shutdown once.
    EXPECT_EQ(ReadBridgeStats().objects, 1);
    EXPECT_EQ(ReadBridgeStats().deinits, 1);
    manager.reset();
    EXPECT_EQ(ReadBridgeStats().objects, 0);
    EXPECT_EQ(ReadBridgeStats().deinits, 2);
}

TEST_F(Cloud, DataBeforeTheConfigurationIsLoggedAndDropped) {
    const KSHANDLE conn = Open(80);
    const DWORD id = service.ConnIdOfOpen(0);
    ASSERT_TRUE(service.SendToAll(CloudData(id, 10, "blob.bin", 0)));
    ASSERT_TRUE(service.Data(id, "marker"));
    char buf[32];
    DWORD n = 6;
    ASSERT_EQ(manager->Read(conn, buf, &n, 2000), 0u);
    EXPECT_EQ(std::string(buf, n), "marker") << "cloud data before the configuration was queued";
    EXPECT_TRUE(Logged(LOG_ERROR, L"AwsIF not initialized"));
}

TEST_F(Cloud, CloudBlocksAreReadInOrderWithOrdinaryData) {
    const KSHANDLE conn = Open(80);
    const DWORD id = service.ConnIdOfOpen(0);
    const LONG initsBefore = ReadBridgeStats().inits;
    ASSERT_TRUE(service.SendToAll(Message(PROXYAPI_S3_CONFIG, 0, id, 0, 0)));
    ASSERT_TRUE(service.SendToAll(Message(PROXYAPI_S3_CONFIG, 0, id, 0, 0)));  // a second one does nothing
    ASSERT_TRUE(service.Data(id, "ab"));
    ASSERT_TRUE(service.SendToAll(CloudData(id, 10, "blob.bin", 100)));
    ASSERT_TRUE(service.Data(id, "cd"));
    // A block the bridge cannot make (no such file) is dropped.
    ASSERT_TRUE(service.SendToAll(CloudData(id, 10, "missing.bin", 0)));
    ASSERT_TRUE(service.SendToAll(CloudData(id, 5, "blob.bin", 4000)));
    // A block of the largest size taken, and one byte more, which is refused
    // before the bridge is asked.
    ASSERT_TRUE(service.SendToAll(CloudData(id, static_cast<DWORD>(kBlob.size()), "blob.bin", 0)));
    ASSERT_TRUE(service.SendToAll(CloudData(id, static_cast<DWORD>(kBlob.size()) + 1, "blob.bin", 0)));
    ASSERT_TRUE(service.Data(id, "ef"));
    const std::string want = "ab" + kBlob.substr(100, 10) + "cd" + kBlob.substr(4000, 5) + kBlob + "ef";
    EXPECT_EQ(ReadAll(conn, want.size()), want);
    EXPECT_TRUE(Logged(LOG_ERROR, L"TS->ProxyApi: PROXYAPI_DATA memory reallocation error (size: 0 -> " +
                                      std::to_wstring(kBlob.size() + 1 + kS3SourceOffset) + L")"));
    EXPECT_EQ(ReadBridgeStats().inits, initsBefore + 1);
    EXPECT_TRUE(Logged(LOG_ERROR, L"AwsIF GetBuffer error"));
    EXPECT_TRUE(Logged(LOG_INFO, L"TS->ProxyApi: PROXYAPI_S3_CONFIG  cnId " + std::to_wstring(id)));
}

}  // namespace
