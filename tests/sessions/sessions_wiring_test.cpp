// KsInit hands the connection manager to the session manager as the listener
// of ended sessions: a session that ends through the service reaches it, as
// the session manager's log line says ("Global ConnectionManager not found."
// when nobody listens).
// winsock2.h (the log helpers) before windows.h (the public header).
#include "logging/LevelValueGuard.h"
#include "logging/LogTestFiles.h"
#include "SessionsDllTest.h"

#include <cwchar>
#include <string>

using sessiontest::MakeSession;

namespace {

using WiringTest = SessionsDllTest;

std::wstring LogPattern(const std::wstring& folder) {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return folder + L"sessions_wiring_test-mvksapi-" + std::to_wstring(session) + L"-" +
           std::to_wstring(GetCurrentProcessId()) + L"_*.txt";
}

std::wstring GuidText(const GUID& g) {
    wchar_t text[40];
    swprintf(text, 40, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(g.Data1),
             static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2],
             g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

TEST_F(WiringTest, ASessionThatEndsReachesTheConnectionManager) {
    logtest::LevelValueGuard restore;
    ASSERT_EQ(logtest::LevelValueGuard::Set(2), ERROR_SUCCESS);
    const std::wstring folder = logtest::LogFolder();
    const std::wstring pattern = LogPattern(folder);
    logtest::DeleteMatching(folder, pattern.substr(folder.size()));

    const ServiceSession s0 = MakeSession(0);
    StartService({s0});
    InitLibrary();
    Subscribe(1);
    service.RemoveSession(s0.payload.SessionGuid, true);
    ASSERT_TRUE(log.WaitForCount(2, 5000)) << log.Describe();
    // The notification thread has finished with the session once the
    // session manager is shut down; the file is complete once the logger goes.
    api.KsCleanUp();

    std::wstring text;
    for (const std::wstring& f : logtest::List(pattern)) {
        text += logtest::ReadText(folder + f);
        DeleteFileW((folder + f).c_str());
    }
    const std::wstring closed =
        L"CProxySessionManager::OnNotification: Close session " + GuidText(s0.payload.SessionGuid) + L"...";
    EXPECT_NE(text.find(closed), std::wstring::npos) << logtest::Narrow(text);
    EXPECT_EQ(text.find(L"Global ConnectionManager not found."), std::wstring::npos);
}

}  // namespace
