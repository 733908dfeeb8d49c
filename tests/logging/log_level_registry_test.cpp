// The level follows HKLM\Software\Morvane\Kestrel 3 "LogLevel" while the
// logger runs; the library's logger creates its files with the restricted descriptor.
#include "logging/MvLogger.h"
#include "logging/LevelValueGuard.h"
#include "logging/LogTestFiles.h"
#include "logging/LogTestLogger.h"
#include "logging/RegAdd.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using logtest::LevelValueGuard;

// Drives loggers through values written to the registry and checks the level, the size limit and
// the text of the log file that result. The first three tests share one LogLevel value, reached
// through LevelValueGuard and CreateLogger; the last two write under a PrivateLevelKey in HKCU and
// pass it in through CreateLoggerWithSettings. A level read at creation is checked at once, while
// a change made under a running logger is polled for with WaitFor for up to 8 seconds. Tests that
// judge the whole log text destroy the logger first, so that nothing is still being written when
// the file is read.
TEST(LogLevelRegistry, MissingValueIsCreatedAsZeroAndARaisedLevelTakesEffectWhileRunning) {
    // Declared before the logger, so it is destroyed after it, even when an ASSERT leaves the test
    // early.
    LevelValueGuard restore;
    LevelValueGuard::Remove();
    // The process id keeps this run's files apart from those of another run, and lets the wildcard
    // deletes below match only this module's names.
    const std::wstring module = L"lvlreg" + std::to_wstring(GetCurrentProcessId());
    const std::wstring folder = logtest::LogFolder();
    logtest::DeleteMatching(folder, L"*" + module + L"*.txt");

    logtest::LoggerPtr logger(CreateLogger(module.c_str()));
    ASSERT_TRUE(logger);
    // Both start at values the test does not expect, so 0 and REG_DWORD can only come from the
    // read.
    DWORD value = 99, type = 0;
    ASSERT_TRUE(LevelValueGuard::Read(&value, &type)) << "LogLevel was not created";
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(logger->CurrentLevel(), 0u);

    // The name is taken while the logger exists; the file is read again after the logger is gone.
    std::wstring file = logger->FileName(0);
    LogMessage(logger.get(), LOG_ERROR, L"error line");
    LogMessage(logger.get(), LOG_WARNING, L"warning line");
    // Logged below the needed level on purpose: its absence at the end shows that a line is
    // dropped when it is logged, not held back until the level rises.
    LogMessage(logger.get(), LOG_DEBUG, L"debug before");
    EXPECT_FALSE(logger->IsLevelEnabled(LOG_DEBUG));

    ASSERT_EQ(LevelValueGuard::Set(3), ERROR_SUCCESS);
    int n = 0;
    // Each poll logs a new line before it looks, because a debug line logged before the change is
    // noticed is dropped. The first polls may therefore leave no trace, and the number in the
    // first line found need not be 0.
    bool seen = testenv::WaitFor(
        [&] {
            LogMessage(logger.get(), LOG_DEBUG, L"debug after %d", n++);
            return logtest::ReadText(file).find(L"[DEBUG]") != std::wstring::npos;
        },
        8000);
    EXPECT_TRUE(seen) << "level now " << logger->CurrentLevel();
    EXPECT_TRUE(logger->IsLevelEnabled(LOG_DEBUG));
    logger.reset();

    std::wstring text = logtest::ReadText(file);
    EXPECT_NE(text.find(L"[ERROR]"), std::wstring::npos);
    EXPECT_NE(text.find(L"error line\r\n"), std::wstring::npos);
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
    // The guard outlives each logger of the loop, since those are destroyed at the end of their
    // own pass.
    LevelValueGuard restore;
    // 52428800 is 50 * 1024 * 1024 and 104857600 is twice that. Level 2 expects the same number as
    // the default, so its row cannot show that the level has a size of its own; the next test
    // does, by going from the larger size to level 2.
    struct Case {
        DWORD level;
        DWORD maxFileSize;
    } cases[] = {{0, 52428800}, {2, 52428800}, {3, 104857600}, {4, 52428800}, {7, 52428800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // Set before the logger is made, so the checks below need no waiting.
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
    // Starts at the level with the larger size, so that keeping it at level 7 differs from falling
    // back to 52428800.
    ASSERT_EQ(LevelValueGuard::Set(3), ERROR_SUCCESS);
    logtest::LoggerPtr logger(CreateLogger(L"lvlreg_size"));
    ASSERT_TRUE(logger);
    ASSERT_EQ(logger->MaxFileSize(), 104857600u);
    ASSERT_EQ(LevelValueGuard::Set(7), ERROR_SUCCESS);
    ASSERT_TRUE(testenv::WaitFor([&] { return logger->CurrentLevel() == 7; }, 8000)) << logger->CurrentLevel();
    EXPECT_EQ(logger->MaxFileSize(), 104857600u);
    ASSERT_EQ(LevelValueGuard::Set(2), ERROR_SUCCESS);
    // Level and size are polled together, so the check does not depend on which of the two the
    // logger updates first.
    EXPECT_TRUE(testenv::WaitFor([&] { return logger->CurrentLevel() == 2 && logger->MaxFileSize() == 52428800u; }, 8000))
        << logger->CurrentLevel() << " " << logger->MaxFileSize();
}

// The lines of a process log that warn about the level value.
size_t LevelWarnings(const std::wstring& text) {
    // Looks at each tag up to the end of its line, so "[WARNING] LogLevel x\r\n[WARNING]
    // other\r\n" counts 1. If the last line has no line end yet, end is npos and substr takes the
    // rest of the text, which matters when the file is read while the logger runs.
    size_t n = 0;
    for (size_t at = text.find(L"[WARNING]"); at != std::wstring::npos; at = text.find(L"[WARNING]", at + 1)) {
        size_t end = text.find(L"\r\n", at);
        if (text.substr(at, end - at).find(L"LogLevel") != std::wstring::npos) ++n;
    }
    return n;
}

// "LogLevel" as reg.exe stores it: a REG_DWORD, or a REG_SZ holding a
// decimal number; any other type or size is absent (level 0), warned about
// once in the process log, and left as it is.
TEST(LogLevelRegistry, OnlyADwordOrADecimalStringIsALevel) {
    struct Case {
        const wchar_t* type;
        const wchar_t* data;
        DWORD level;
        // Tells a refused value from a real 0. 4294967296 is one more than a DWORD holds and would
        // also become 0 if it wrapped, so only the warning shows that it was refused; REG_SZ "0"
        // gives level 0 without one.
        bool warned;
    } cases[] = {
        {L"REG_DWORD", L"2", 2, false},        {L"REG_SZ", L"2", 2, false},
        {L"REG_SZ", L"0", 0, false},           {L"REG_SZ", L"10", 10, false},
        {L"REG_SZ", L"4294967295", 0xFFFFFFFFu, false},
        {L"REG_SZ", L"abc", 0, true},          {L"REG_SZ", L"", 0, true},
        {L"REG_SZ", L"-1", 0, true},           {L"REG_SZ", L"2 ", 0, true},
        {L"REG_SZ", L"4294967296", 0, true},   {L"REG_SZ", L"123456789012345678901234567890", 0, true},
        {L"REG_EXPAND_SZ", L"2", 0, true},     {L"REG_MULTI_SZ", L"2", 0, true},
        {L"REG_BINARY", L"02000000", 0, true}, {L"REG_BINARY", L"0200", 0, true},
        {L"REG_QWORD", L"2", 0, true},
    };
    const std::wstring module = L"lvltype" + std::to_wstring(GetCurrentProcessId());
    const std::wstring folder = logtest::LogFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(logtest::Narrow(std::wstring(c.type) + L" \"" + c.data + L"\""));
        logtest::PrivateLevelKey key(L"type");
        ASSERT_EQ(logtest::RegAdd(L"HKCU\\" + key.Path(), L"LogLevel", c.type, c.data), 0);
        DWORD storedType, storedSize;
        logtest::RegTypeOf(HKEY_CURRENT_USER, key.Path(), L"LogLevel", &storedType, &storedSize);
        logtest::LoggerPtr logger(CreateLoggerWithSettings(logtest::SettingsFor(module, key)));
        ASSERT_TRUE(logger);
        EXPECT_EQ(logger->CurrentLevel(), c.level);
        // The level has been read by now, yet the warning about it is still expected in the file
        // named below.
        logger->OpenProcessLogFile();
        const std::wstring file = logger->FileName(0);
        // An error line is written at every level in the table, so finding it proves that the
        // right file was read and that a count of 0 warnings means something.
        LogMessage(logger.get(), LOG_ERROR, L"marker line");
        logger.reset();
        const std::wstring text = logtest::ReadText(file);
        EXPECT_NE(text.find(L"marker line"), std::wstring::npos);
        EXPECT_EQ(LevelWarnings(text), c.warned ? 1u : 0u) << logtest::Narrow(text);
        if (c.warned) {
            EXPECT_NE(text.find(c.type), std::wstring::npos) << "names the type";
        }
        DWORD type, size;
        logtest::RegTypeOf(HKEY_CURRENT_USER, key.Path(), L"LogLevel", &type, &size);
        EXPECT_EQ(type, storedType) << "left as it is";
        EXPECT_EQ(size, storedSize);
        // All rows use the same module name; a file left behind could add its warning to the next
        // row's count.
        DeleteFileW(file.c_str());
    }
}

// While the logger runs: a decimal string sets the level; a value of another
// type is warned about once, however often it is written, and leaves the
// level as it was.
TEST(LogLevelRegistry, ValuesSetWhileRunningAreReadByTheirType) {
    const std::wstring module = L"lvltyperun" + std::to_wstring(GetCurrentProcessId());
    logtest::PrivateLevelKey key(L"typerun");
    const std::wstring path = L"HKCU\\" + key.Path();
    // Starts from 0, so that reaching 3 shows the string was read.
    key.SetLevel(0);
    logtest::LoggerPtr logger(CreateLoggerWithSettings(logtest::SettingsFor(module, key)));
    ASSERT_TRUE(logger);
    logger->OpenProcessLogFile();
    const std::wstring file = logger->FileName(0);
    ASSERT_EQ(logtest::RegAdd(path, L"LogLevel", L"REG_SZ", L"3"), 0);
    ASSERT_TRUE(testenv::WaitFor([&] { return logger->CurrentLevel() == 3; }, 8000)) << logger->CurrentLevel();
    for (int i = 0; i < 2; ++i) {
        // As a little-endian DWORD these four bytes would be 0x32, or 50, so a level still at 3
        // shows they were not taken as a number.
        ASSERT_EQ(logtest::RegAdd(path, L"LogLevel", L"REG_BINARY", L"32000000"), 0);
        // Only the first pass really waits here; in the second the earlier warning already
        // satisfies the condition. The final count after the DWORD write is what rules out a
        // second warning.
        ASSERT_TRUE(testenv::WaitFor([&] { return LevelWarnings(logtest::ReadText(file)) >= 1; }, 8000));
        EXPECT_EQ(logger->CurrentLevel(), 3u);
    }
    // The watcher has seen the second write once the value after it is read.
    ASSERT_EQ(logtest::RegAdd(path, L"LogLevel", L"REG_DWORD", L"2"), 0);
    ASSERT_TRUE(testenv::WaitFor([&] { return logger->CurrentLevel() == 2; }, 8000)) << logger->CurrentLevel();
    logger.reset();
    EXPECT_EQ(LevelWarnings(logtest::ReadText(file)), 1u) << logtest::Narrow(logtest::ReadText(file));
    DeleteFileW(file.c_str());
}

}  // namespace
