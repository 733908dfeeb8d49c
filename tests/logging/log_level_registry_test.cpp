// The level follows HKLM\Software\Morvane\Kestrel 3 "LogLevel" while the
// logger runs; the library's logger creates its files with the restricted descriptor.
#include "logging/MvLogger.h"
#include "logging/LevelValueGuard.h"
#include "logging/LogTestFiles.h"
#include "logging/LogTestLogger.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using logtest::LevelValueGuard;

// One logger lives through the whole change from a missing value to 0 and then to 3, and its file
// is read at the end. The guard is declared before the logger, so it outlives the logger even when
// an ASSERT leaves the test early.
TEST(LogLevelRegistry, MissingValueIsCreatedAsZeroAndARaisedLevelTakesEffectWhileRunning) {
    LevelValueGuard restore;
    LevelValueGuard::Remove();
    const std::wstring module = L"lvlreg" + std::to_wstring(GetCurrentProcessId());
    const std::wstring folder = logtest::LogFolder();
    logtest::DeleteMatching(folder, L"*" + module + L"*.txt");

    logtest::LoggerPtr logger(CreateLogger(module.c_str()));
    ASSERT_TRUE(logger);
    // The value starts at 99 so that the 0 expected below can only come from the registry, not
    // from the initialiser.
    DWORD value = 99, type = 0;
    ASSERT_TRUE(LevelValueGuard::Read(&value, &type)) << "LogLevel was not created";
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(logger->CurrentLevel(), 0u);

    std::wstring file = logger->FileName(0);
    LogMessage(logger.get(), LOG_ERROR, L"error line");
    LogMessage(logger.get(), LOG_WARNING, L"warning line");
    LogMessage(logger.get(), LOG_DEBUG, L"debug before");
    EXPECT_FALSE(logger->IsLevelEnabled(LOG_DEBUG));

    ASSERT_EQ(LevelValueGuard::Set(3), ERROR_SUCCESS);
    int n = 0;
    bool seen = testenv::WaitFor(
        [&] {
            // Each poll logs afresh, because a debug line sent while the level is still 0 is
            // dropped and would never show up. Searching the file itself makes the wait cover the
            // time until a line reaches the disk as well.
            LogMessage(logger.get(), LOG_DEBUG, L"debug after %d", n++);
            return logtest::ReadText(file).find(L"[DEBUG]") != std::wstring::npos;
        },
        8000);
    EXPECT_TRUE(seen) << "level now " << logger->CurrentLevel();
    EXPECT_TRUE(logger->IsLevelEnabled(LOG_DEBUG));
    // Destroying the logger writes out what is still queued, so it has to come before the final
    // read.
    logger.reset();

    std::wstring text = logtest::ReadText(file);
    EXPECT_NE(text.find(L"[ERROR]"), std::wstring::npos);
    EXPECT_NE(text.find(L"error line\r\n"), std::wstring::npos);
    // Raising the level to 3 must not bring back lines that were refused at level 0.
    EXPECT_EQ(text.find(L"warning line"), std::wstring::npos);
    EXPECT_EQ(text.find(L"debug before"), std::wstring::npos);
    EXPECT_NE(text.find(L"debug after"), std::wstring::npos);

    // Restricted by default: read for SYSTEM and Administrators only.
    BYTE worldBuf[SECURITY_MAX_SID_SIZE], authBuf[SECURITY_MAX_SID_SIZE], usersBuf[SECURITY_MAX_SID_SIZE];
    logtest::FileDacl dacl(file);
    ASSERT_EQ(dacl.error, 0u);
    for (PSID sid : {logtest::WellKnown(WinWorldSid, worldBuf), logtest::WellKnown(WinAuthenticatedUserSid, authBuf),
                     logtest::WellKnown(WinBuiltinUsersSid, usersBuf)})
        EXPECT_EQ(logtest::Granted(dacl.dacl, sid) & FILE_READ_DATA, 0u);
    logtest::DeleteMatching(folder, L"*" + module + L"*.txt");
}

// Levels 2 and 3 have sizes of their own; every other level takes the default.
TEST(LogLevelRegistry, LevelAtCreationIsReadAndItsSizeLimitChosen) {
    LevelValueGuard restore;
    // Limits are in bytes: 52428800 is 50 * 1024 * 1024, and 104857600 is twice that.
    struct Case {
        DWORD level;
        DWORD maxFileSize;
    } cases[] = {{0, 52428800}, {2, 52428800}, {3, 104857600}, {4, 52428800}, {7, 52428800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_EQ(LevelValueGuard::Set(c.level), ERROR_SUCCESS);
        logtest::LoggerPtr logger(CreateLogger(L"lvlreg_read"));
        ASSERT_TRUE(logger);
        EXPECT_EQ(logger->CurrentLevel(), c.level);
        EXPECT_EQ(logger->MaxFileSize(), c.maxFileSize);
        DWORD value = 0, type = 0;
        ASSERT_TRUE(LevelValueGuard::Read(&value, &type));
        EXPECT_EQ(value, c.level) << "an existing value is left alone";
    }
}

// A level set while the logger runs brings its own size, if it has one; a
// level without one keeps the size there was.
TEST(LogLevelRegistry, LevelSetWhileRunningChoosesItsSizeLimitOrKeepsTheLastOne) {
    LevelValueGuard restore;
    // Level 3 comes first because its limit differs from the default. If level 7 fell back to the
    // default instead of keeping the last size, the limit would drop to 52428800 and the check
    // after the wait would fail.
    ASSERT_EQ(LevelValueGuard::Set(3), ERROR_SUCCESS);
    logtest::LoggerPtr logger(CreateLogger(L"lvlreg_size"));
    ASSERT_TRUE(logger);
    ASSERT_EQ(logger->MaxFileSize(), 104857600u);
    ASSERT_EQ(LevelValueGuard::Set(7), ERROR_SUCCESS);
    ASSERT_TRUE(testenv::WaitFor([&] { return logger->CurrentLevel() == 7; }, 8000)) << logger->CurrentLevel();
    EXPECT_EQ(logger->MaxFileSize(), 104857600u);
    ASSERT_EQ(LevelValueGuard::Set(2), ERROR_SUCCESS);
    // Level and size are awaited together, so the result does not depend on which of them changes
    // first.
    EXPECT_TRUE(testenv::WaitFor([&] { return logger->CurrentLevel() == 2 && logger->MaxFileSize() == 52428800u; }, 8000))
        << logger->CurrentLevel() << " " << logger->MaxFileSize();
}

}  // namespace
