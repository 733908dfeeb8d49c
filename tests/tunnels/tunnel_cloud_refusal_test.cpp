// A bridge that is missing, or lacks KsAwsDeinit, is not loaded; each
// configuration tries again, so installing a good one later works.
#include "CloudBridgeInstall.h"
#include "TunnelRig.h"

using namespace tunneltest;
using namespace tunnelwire;

namespace {

class CloudRefusal : public TunnelRig {};

TEST_F(CloudRefusal, MissingOrIncompleteBridgeIsNotLoadedAndTheNextConfigurationTriesAgain) {
    const std::string config = Message(PROXYAPI_S3_CONFIG, 0, 1, 0, 0);
    struct Step {
        const wchar_t* install;
        bool loads;
    };
    const Step steps[] = {{L"", false}, {L"mvksaws_nodeinit", false}, {L"mvksaws", true}};
    size_t errors = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "bridge: " << (s.install[0] ? "installed" : "missing"));
        ASSERT_TRUE(InstallBridge(s.install));
        ASSERT_TRUE(service.SendToAll(config));
        if (s.loads) {
            ASSERT_TRUE(testenv::WaitFor([&] { return manager->HasCloudStorage(); }, 5000));
        } else {
            ++errors;
            ASSERT_TRUE(testenv::WaitFor([&] { return capture.Count(LOG_ERROR, L"AwsApi load error.") == errors; }, 5000));
            EXPECT_FALSE(manager->HasCloudStorage());
            // Refused means unloaded again: the file can be replaced.
            EXPECT_EQ(GetModuleHandleW(L"mvksaws.dll"), nullptr);
        }
    }
    EXPECT_EQ(AwsApiLoadCount(), 2);  // the incomplete one, then the good one
}

}  // namespace
