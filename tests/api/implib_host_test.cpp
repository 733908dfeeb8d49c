// A host linked against the import library, not loading the DLL by hand:
// the decorated stdcall symbols of mvksapi.h must reach the exports.
#include "mvksapi.h"

#include <gtest/gtest.h>

TEST(ImportLibrary, HostLinksAndCallsThroughIt) {
    ASSERT_EQ(KsInit(), 0u);
    ProtocolParameter* p = nullptr;
    ASSERT_TRUE(KsResolveAddressW(KS_PROTOCOL_TCP, L"localhost", 5000, &p));
    EXPECT_STREQ(p->szAddress, L"127.0.0.1");
    KsFreeProtocolParameter(p);
    KsCleanUp();
    SetLastError(0);
    EXPECT_FALSE(KsFlushData(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
}
