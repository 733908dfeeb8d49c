// Through the DLL as a host loads it: KsInit opens the process log file,
// named after the program, and logs the end of KsInit at level 4.
#include "logging/LevelValueGuard.h"
#include "logging/LogTestFiles.h"
#include "helpers/DllApi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProcessLog, KsInitWritesToTheProgramsDatedFile) {
    logtest::LevelValueGuard restore;
    ASSERT_EQ(logtest::LevelValueGuard::Set(4), ERROR_SUCCESS);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    std::wstring folder = logtest::LogFolder();
    std::wstring pattern = folder + L"logging_process_log_test-mvksapi-" + std::to_wstring(session) + L"-" +
                           std::to_wstring(GetCurrentProcessId()) + L"_*.txt";
    logtest::DeleteMatching(folder, pattern.substr(folder.size()));

    DllApi& api = DllApi::Get();
    ASSERT_EQ(api.KsInit(), 0u);
    api.KsCleanUp();

    std::vector<std::wstring> files = logtest::List(pattern);
    ASSERT_EQ(files.size(), 1u);
    std::wstring text = logtest::ReadText(folder + files[0]);
    EXPECT_EQ(text.rfind(L"\r\n", 0), 0u) << "starts with the header";
    EXPECT_NE(text.find(L"[SERVICE]: "), std::wstring::npos);
    size_t at = text.find(L"[LOGLEVEL:4 ]: ");
    ASSERT_NE(at, std::wstring::npos) << logtest::Narrow(text);
    EXPECT_NE(text.find(L"KsInit...finished\r\n", at), std::wstring::npos);
    for (const std::wstring& f : files) DeleteFileW((folder + f).c_str());
}

}  // namespace
