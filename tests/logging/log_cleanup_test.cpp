// Adding a file cleans the log folder: rotated files older than 90 days go,
// and the oldest files (by creation time) go until fewer than 300 are left.
#include "logging/MvLogger.h"
#include "logging/LogTestFiles.h"
#include "logging/LogTestLogger.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Plants files with chosen ages in the real log folder, then adds a log file to a fresh logger and
// checks which of them survived. Ages are counted in file-time units of 100 ns and set on the
// files themselves, since the date in their names is the same throughout. The module name contains
// the process id, so the fixture's deletions before and after each test touch only this process's
// files. One test isolates the limit on the number of files, the other the age limit.
const unsigned long long kMinute = 60ull * 10000000ull;
const unsigned long long kDay = 1440ull * kMinute;

FILETIME Ago(unsigned long long units) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER u;
    u.LowPart = now.dwLowDateTime;
    u.HighPart = now.dwHighDateTime;
    // Joined into 64 bits first, so that a borrow from the low half reaches the high half.
    u.QuadPart -= units;
    FILETIME ft;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    return ft;
}

// Creation and last-write time both set (Wine derives the creation time it
// reports from the write time).
void MakeFile(const std::wstring& path, const FILETIME& time) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    // Two bytes, 'x' and 0, make one UTF-16LE character.
    WriteFile(h, "x\0", 2, &n, nullptr);
    SetFileTime(h, &time, nullptr, &time);
    CloseHandle(h);
}

class LogCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        module = L"cleanup" + std::to_wstring(GetCurrentProcessId());
        folder = logtest::LogFolder();
        // Removes what an aborted earlier run with the same process id may have left; it would
        // upset the counts.
        logtest::DeleteMatching(folder, L"*" + module + L"*.txt");
    }
    void TearDown() override { logtest::DeleteMatching(folder, L"*" + module + L"*.txt"); }
    std::wstring Name(const std::wstring& host, int i, const wchar_t* tail = L"") {
        wchar_t n[32];
        swprintf(n, 32, L"%04d", i);
        // Name(L"host", 7, L"(03)") ends in "-0-0007_2019-11-12-134501(03).txt"; the tail is where
        // a rotation number goes.
        return host + L"-" + module + L"-0-" + n + L"_2019-11-12-134501" + tail + L".txt";
    }
    std::wstring module, folder;
    logtest::PrivateLevelKey key{L"cleanup"};
};

TEST_F(LogCleanupTest, ThreeHundredFiveFilesLoseTheSixOldestByCreationTime) {
    // Names run against the age, so name order and time order disagree.
    for (int i = 0; i < 305; ++i) MakeFile(folder + Name(L"host", i), Ago((i + 1) * kMinute));
    logtest::LoggerPtr logger(CreateLoggerWithSettings(logtest::SettingsFor(module, key)));
    ASSERT_TRUE(logger);
    EXPECT_EQ(logtest::List(folder + L"*-" + module + L"-*.txt").size(), 305u) << "creating the logger cleans nothing";

    int id = logger->AddLogFile(L"host", FALSE);
    EXPECT_EQ(id, 1);
    std::vector<std::wstring> left = logtest::List(folder + L"*-" + module + L"-*.txt");
    // 305 - 6 = 299 is the first count below 300; stopping at 300 would fail here.
    EXPECT_EQ(left.size(), 299u);
    std::set<std::wstring> names(left.begin(), left.end());
    // The six that go are numbers 299 to 304, although they sort last by name.
    for (int i = 0; i < 299; ++i) EXPECT_TRUE(names.count(Name(L"host", i))) << "newer file " << i << " deleted";
    for (int i = 299; i < 305; ++i) EXPECT_FALSE(names.count(Name(L"host", i))) << "old file " << i << " kept";
}

TEST_F(LogCleanupTest, RotatedFilesOlderThanNinetyDaysAreDeletedCurrentOnesKept) {
    struct Case {
        const wchar_t* tail;
        unsigned long long age;
        bool kept;
    };
    // Five files stay far below the count limit, so only age and name decide. Tails in parentheses
    // mark rotated files: 91 and 400 days go, 89 stays. The empty tail and the plain "1" are not
    // rotation marks, so those files stay at 91 and 200 days.
    const Case cases[] = {
        {L"(03)", 91 * kDay, false},  {L"", 91 * kDay, true},   {L"(04)", 89 * kDay, true},
        {L"(10)", 400 * kDay, false}, {L"1", 200 * kDay, true},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        MakeFile(folder + Name(L"host", static_cast<int>(i), cases[i].tail), Ago(cases[i].age));
    // A rotated name without "-<module>-" is not this pass's business.
    std::wstring undated = folder + module + L"-x(05).txt";
    MakeFile(undated, Ago(120 * kDay));

    // The logger is destroyed when the test body ends, before TearDown deletes the files.
    logtest::LoggerPtr logger(CreateLoggerWithSettings(logtest::SettingsFor(module, key)));
    ASSERT_TRUE(logger);
    logger->AddLogFile(L"host", FALSE);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        std::wstring name = Name(L"host", static_cast<int>(i), cases[i].tail);
        EXPECT_EQ(logtest::Exists(folder + name), cases[i].kept) << logtest::Narrow(name);
    }
    EXPECT_TRUE(logtest::Exists(undated));
    DeleteFileW(undated.c_str());
}

}  // namespace
