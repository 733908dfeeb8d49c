// CMvLogger end to end on real files: line bytes, tags and levels, LogData
// dumps, the 4,095 cut, bad formats, last errors, file names and ids.
#include "logging/LinePrefix.h"
#include "logging/MvLogger.h"
#include "logging/OsVersion.h"
#include "logging/LogTestFiles.h"
#include "logging/LogTestLogger.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using logtest::LoggerPtr;
using logtest::Narrow;

// Gives each test its own module name and its own level key, so tests share neither files nor
// levels. The usual course is Make, log, reset the logger so that its queue reaches the disk, then
// read the file through Body and Message. The loggers are locals of the test bodies, so they are
// gone before TearDown deletes the files and the key.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id separates simultaneous runs, and the test name separates the tests of one
        // run.
        module = L"lgt" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::wstring(test.begin(), test.end());
        key.reset(new logtest::PrivateLevelKey(module));
        folder = logtest::LogFolder();
        Clean();
    }
    void TearDown() override {
        Clean();
        key.reset();
    }
    // The leading wildcard takes in names with a file prefix or an added part, the trailing one
    // takes in dated and moved names.
    void Clean() { logtest::DeleteMatching(folder, L"*" + module + L"*.txt"); }

    LoggerPtr Make(DWORD level, const std::wstring& filePrefix = L"") {
        // The level has to be in the key before the logger is created, because the logger reads it
        // at creation. Calling Make again changes the same key, so an earlier logger should be
        // destroyed first.
        key->SetLevel(level);
        LoggerSettings s = logtest::SettingsFor(module, *key);
        s.filePrefix = filePrefix;
        LoggerPtr logger(CreateLoggerWithSettings(s));
        // EXPECT is used because ASSERT cannot be used in a function that returns a value; hence
        // the separate null check before the level is read.
        EXPECT_TRUE(logger);
        if (logger) {
            EXPECT_EQ(logger->CurrentLevel(), level);
        }
        return logger;
    }

    // The lines of a file after its header, each with its CR LF.
    static std::vector<std::wstring> Lines(const std::wstring& text) {
        std::vector<std::wstring> lines;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find(L"\r\n", pos);
            // A last piece without CR LF is kept as it is, so an unfinished line shows up in the
            // comparisons instead of vanishing. For example, "\r\nab\r\nc" gives "\r\n", "ab\r\n"
            // and "c".
            if (end == std::wstring::npos) {
                lines.push_back(text.substr(pos));
                break;
            }
            lines.push_back(text.substr(pos, end + 2 - pos));
            pos = end + 2;
        }
        return lines;
    }
    // Drops the header (an empty line and the SERVICE line).
    static std::vector<std::wstring> Body(const std::wstring& text) {
        std::vector<std::wstring> lines = Lines(text);
        EXPECT_GE(lines.size(), 2u);
        // The EXPECT above does not stop the function, so this check keeps the indexing and the
        // erase within bounds when the header is missing.
        if (lines.size() >= 2) {
            EXPECT_EQ(lines[0], L"\r\n");
            EXPECT_TRUE(std::regex_search(lines[1], std::wregex(L"\\[SERVICE\\]: +Build "))) << Narrow(lines[1]);
            lines.erase(lines.begin(), lines.begin() + 2);
        }
        return lines;
    }
    // Message text of a line: what follows the common prefix width.
    static std::wstring Message(const std::wstring& line) {
        // A line shorter than the prefix gives an empty text, where substr would throw.
        size_t w = static_cast<size_t>(lineprefix::CommonWidth());
        return line.size() >= w ? line.substr(w) : std::wstring();
    }

    std::wstring module, folder;
    std::unique_ptr<logtest::PrivateLevelKey> key;
};

// A line's bytes: date, time, offset, process and thread ids, tag, ": ",
// blanks up to the common width, the message, CR LF; UTF-16LE without BOM.
TEST_F(LoggerTest, LineBytesCarryEveryPrefixFieldAndLineUpTheMessages) {
    LoggerPtr logger = Make(3);
    std::wstring file = logger->FileName(0);
    EXPECT_EQ(file, folder + module + L".txt") << "file 0 of a new logger is undated";
    SYSTEMTIME before;
    GetLocalTime(&before);
    LogMessage(logger.get(), LOG_WARNING, L"first %d", 1);
    LogMessage(logger.get(), LOG_INFO, L"second %s", L"two");
    LogMessage(logger.get(), LOG_DEBUG, L"third");
    logger.reset();

    std::vector<BYTE> bytes = logtest::ReadBytes(file);
    // The four bytes checked next are the CR LF of the header's empty line in UTF-16LE, low byte
    // first.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_FALSE(bytes[0] == 0xFF && bytes[1] == 0xFE) << "no byte-order mark";
    EXPECT_EQ(bytes[0], 0x0D);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(bytes[2], 0x0A);
    EXPECT_EQ(bytes[3], 0x00);

    std::wstring text = logtest::FromUtf16Le(bytes);
    std::vector<std::wstring> lines = Lines(text);
    // Five lines are the header's empty line and SERVICE line plus the three messages.
    ASSERT_EQ(lines.size(), 5u) << Narrow(text);
    wchar_t os[512];
    GetOsVersionText(os, 512);
    // The day may start with a blank, as in "Jan  5 2024". The second group must equal the
    // operating system text exactly.
    std::wregex header(L"(.*)\\[SERVICE\\]: +Build [A-Z][a-z]{2} [0-9 ][0-9] [0-9]{4}\\. (.*)\r\n");
    std::wsmatch hm;
    ASSERT_TRUE(std::regex_match(lines[1], hm, header)) << Narrow(lines[1]);
    EXPECT_EQ(hm[2].str(), std::wstring(os));

    const wchar_t* tags[] = {L"WARNING", L"INFO", L"DEBUG"};
    const wchar_t* messages[] = {L"first 1", L"second two", L"third"};
    std::wstring pid = std::to_wstring(GetCurrentProcessId()), tid = std::to_wstring(GetCurrentThreadId());
    // The tail is [\s\S]* because a dot does not match CR or LF, and regex_match has to cover the
    // whole line including its ending.
    std::wregex shape(
        L"(\\d{4})\\.(\\d{2})\\.(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})\\.(\\d{3}) \\(([+-]\\d{2}:\\d{2})\\) [\\s\\S]*");
    for (int i = 0; i < 3; ++i) {
        const std::wstring& line = lines[2 + i];
        std::wsmatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << Narrow(line);
        EXPECT_EQ(std::stoi(m[1].str()), before.wYear);
        // Rebuild the whole line from its clock digits and compare every byte.
        std::wstring fields = line.substr(0, 33) + L"[" + pid + L"] [" + tid + L"] [" + tags[i] + L"]: ";
        size_t width = static_cast<size_t>(lineprefix::CommonWidth());
        // Both sizes are unsigned, so without this check a too small width would wrap round to a
        // huge count of blanks.
        ASSERT_GE(width, fields.size());
        std::wstring expect = fields + std::wstring(width - fields.size(), L' ') + messages[i] + L"\r\n";
        EXPECT_EQ(logtest::ToUtf16Le(line), logtest::ToUtf16Le(expect)) << Narrow(line) << "\nvs\n" << Narrow(expect);
    }
    EXPECT_EQ(lines[3].find(L"second"), lines[2].find(L"first")) << "messages start in one column";

    // The offset field matches this machine's zone.
    TIME_ZONE_INFORMATION tz;
    DWORD mode = GetTimeZoneInformation(&tz);
    // Windows gives the bias as UTC minus local time in minutes, so the sign is turned. With Bias
    // -60 and DaylightBias -60 in summer the result is 120, printed as "(+02:00)".
    LONG bias = -(tz.Bias + (mode == TIME_ZONE_ID_DAYLIGHT   ? tz.DaylightBias
                             : mode == TIME_ZONE_ID_STANDARD ? tz.StandardBias
                                                             : 0));
    wchar_t offset[16];
    swprintf(offset, 16, L"(%+03d:%02d)", bias / 60, abs(bias % 60));
    // The offset field starts at position 24, right after the 23 characters of date and time and
    // one blank.
    EXPECT_EQ(lines[2].substr(24, 8), offset);
}

TEST_F(LoggerTest, LevelsDecideWhatIsWrittenAndHowItIsTagged) {
    struct Case {
        DWORD current;
        bool dataCall;
        DWORD level;
        const wchar_t* expect;  // the tag field, or nullptr: not written
    };
    // The rows pin both sides of the limit: a level equal to the current one is written, one above
    // it is not. Levels without a name get a LOGLEVEL tag, which has a blank before the bracket
    // from LogMessage but none from LogData, as the two rows for level 10 show.
    const Case cases[] = {
        {0, false, 0, L"[ERROR]: "},
        {0, false, 1, nullptr},
        {4, false, 5, nullptr},
        {5, false, 5, L"[LOGLEVEL:5 ]: "},
        {5, false, 4, L"[LOGLEVEL:4 ]: "},
        {10, true, 10, L"[LOGLEVEL:10]: "},
        {10, false, 10, L"[LOGLEVEL:10 ]: "},
        {3, true, 3, L"[DEBUG]: "},
        {2, true, 3, nullptr},
        {1, false, 1, L"[WARNING]: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("current " + std::to_string(c.current) + " level " + std::to_string(c.level) +
                     (c.dataCall ? " LogData" : " LogMessage"));
        Clean();
        LoggerPtr logger = Make(c.current);
        std::wstring file = logger->FileName(0);
        if (c.dataCall)
            LogData(logger.get(), c.level, "\x01", 1, L"msg");
        else
            LogMessage(logger.get(), c.level, L"msg");
        logger.reset();
        if (!c.expect) {
            EXPECT_FALSE(logtest::Exists(file)) << "nothing written, so no file";
            continue;
        }
        std::vector<std::wstring> body = Body(logtest::ReadText(file));
        ASSERT_EQ(body.size(), 1u);
        size_t at = body[0].find(c.expect);
        EXPECT_NE(at, std::wstring::npos) << Narrow(body[0]);
        EXPECT_EQ(Message(body[0]), c.dataCall ? L"msg 01\r\n" : L"msg\r\n");
    }
}

// LogTaggedV takes a va_list, so this helper turns a variable argument list into one.
void Tagged(IMvLogger* logger, const wchar_t* tag, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    logger->LogTaggedV(tag, format, args);
    va_end(args);
}

TEST_F(LoggerTest, TaggedLinesCarryTheCallersTagWhateverTheLevel) {
    // Level 0 is the strictest setting, so the line gets through because of its tagged call, not
    // because of a raised level.
    LoggerPtr logger = Make(0);
    std::wstring file = logger->FileName(0);
    Tagged(logger.get(), L"SVC", L"tagged %d%%", 5);
    Tagged(logger.get(), L"SVC", L"");  // empty: no line
    logger.reset();
    std::vector<std::wstring> body = Body(logtest::ReadText(file));
    ASSERT_EQ(body.size(), 1u);
    EXPECT_NE(body[0].find(L"] [SVC]: "), std::wstring::npos) << Narrow(body[0]);
    EXPECT_EQ(Message(body[0]), L"tagged 5%\r\n");
}

TEST_F(LoggerTest, IsLevelEnabledFollowsTheLevelAndNeedsAFile) {
    LoggerPtr at3 = Make(3);
    EXPECT_TRUE(at3->IsLevelEnabled(0));
    EXPECT_TRUE(at3->IsLevelEnabled(3));
    EXPECT_FALSE(at3->IsLevelEnabled(4));
    // Make(2) writes to the same key that this logger follows, so it is destroyed first.
    at3.reset();
    LoggerPtr at2 = Make(2);
    EXPECT_FALSE(at2->IsLevelEnabled(3));
    CMvLogger bare(folder, 1 << 20);  // constructed only: no file
    // Level 0 is enabled in a logger that has a file, so the refusal here comes from the missing
    // file.
    EXPECT_FALSE(bare.IsLevelEnabled(0));
}

TEST_F(LoggerTest, DataDumpCutTextAndPercentSigns) {
    LoggerPtr logger = Make(2);
    std::wstring file = logger->FileName(0);
    const BYTE bytes[] = {0x00, 0x7F, 0xFF};
    LogData(logger.get(), LOG_INFO, bytes, 3, L"dump of %d bytes:", 3);
    std::wstring longText(5000, L'x');
    // Every hundredth character is a digit that counts up and repeats after 9, so position 1200
    // holds '2'. Text lost or shifted in the middle would then break the comparison, which a plain
    // run of x would hide.
    for (size_t i = 0; i < longText.size(); i += 100) longText[i] = L'0' + (i / 100) % 10;
    LogMessage(logger.get(), LOG_INFO, L"%s", longText.c_str());
    // The percent signs arrive through an argument and must come out unchanged, which would fail
    // if the finished text were formatted a second time.
    LogMessage(logger.get(), LOG_INFO, L"%s", L"100% done, %d %s %");
    LogMessage(logger.get(), LOG_INFO, L"");  // empty: no line
    logger.reset();

    std::vector<std::wstring> body = Body(logtest::ReadText(file));
    ASSERT_EQ(body.size(), 3u);
    EXPECT_EQ(Message(body[0]), L"dump of 3 bytes: 00 7f ff\r\n");
    EXPECT_TRUE(Message(body[1]) == longText.substr(0, 4095) + L"\r\n") << "cut at 4,095 characters";
    EXPECT_EQ(Message(body[2]), L"100% done, %d %s %\r\n");
}

TEST_F(LoggerTest, BadFormatInLogToFileWritesTheFormatUnchanged) {
    LoggerPtr logger = Make(0);
    std::wstring file = logger->FileName(0);
    std::wstring tooLong(5000, L'y');
    // The text does not fit the line buffer. LogMessage would cut it, but LogToFile writes an
    // error line that quotes the unexpanded format, so "%s" itself appears in the file.
    LogToFile(logger.get(), 0, L"DUMP", L"text %s", tooLong.c_str());
    LogToFile(logger.get(), 0, L"DUMP", L"fine %d", 7);
    LogToFile(logger.get(), 0, nullptr, L"untagged");
    // No file has the id 42, so this line is dropped and the body below holds three lines, not
    // four.
    LogToFile(logger.get(), 42, L"DUMP", L"no such file");
    logger.reset();
    std::vector<std::wstring> body = Body(logtest::ReadText(file));
    ASSERT_EQ(body.size(), 3u);
    const std::wstring error = L"Error in _vsnwprintf_s() while logging this string. szFormat=\"";
    EXPECT_EQ(error.size(), 62u);
    EXPECT_EQ(Message(body[0]), error + L"text %s\"\r\n");
    EXPECT_NE(body[0].find(L"[DUMP]: "), std::wstring::npos);
    EXPECT_EQ(Message(body[1]), L"fine 7\r\n");
    EXPECT_EQ(body[2].find(L"[DUMP]"), std::wstring::npos);
    EXPECT_EQ(Message(body[2]), L"untagged\r\n");
}

TEST_F(LoggerTest, LoggingKeepsTheLastErrorExceptForFailedDataLines) {
    LoggerPtr logger = Make(3);
    std::wstring file = logger->FileName(0);
    // 1234 is a marker that each following call has to leave in place, including those for a
    // disabled level and for a null logger.
    SetLastError(1234);
    LogMessage(logger.get(), LOG_INFO, L"enabled");
    EXPECT_EQ(GetLastError(), 1234u);
    LogMessage(logger.get(), 9, L"disabled");
    EXPECT_EQ(GetLastError(), 1234u);
    LogData(logger.get(), LOG_INFO, "ab", 2, L"data");
    EXPECT_EQ(GetLastError(), 1234u);
    LogToFile(logger.get(), 0, L"T", L"tofile");
    EXPECT_EQ(GetLastError(), 1234u);
    LogMessage(nullptr, LOG_ERROR, L"null logger");
    LogData(nullptr, LOG_ERROR, "a", 1, L"null logger");
    LogToFile(nullptr, 0, L"T", L"null logger");
    EXPECT_EQ(GetLastError(), 1234u);

    std::wstring tooLong(5000, L'z');
    // An overlong text makes LogData fail: it sets the last error and writes no line, where
    // LogMessage would write the cut text.
    LogData(logger.get(), LOG_INFO, "ab", 2, L"%s", tooLong.c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CMvLogger bare(folder, 1 << 20);
    // The marker is set again because the previous failure replaced it.
    SetLastError(1234);
    LogData(&bare, LOG_ERROR, "ab", 2, L"no file");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    logger.reset();
    std::vector<std::wstring> body = Body(logtest::ReadText(file));
    // The three lines come from the enabled LogMessage, the first LogData and LogToFile.
    ASSERT_EQ(body.size(), 3u) << "the failed LogData line leaves nothing behind";
    EXPECT_EQ(Message(body[2]), L"tofile\r\n");
}

TEST_F(LoggerTest, AddedFilesAreDatedAndNumberedAndTheProcessFileReplacesFileZero) {
    LoggerPtr logger = Make(0, L"pre");
    EXPECT_EQ(logger->FileName(0), folder + L"pre-" + module + L".txt");
    EXPECT_EQ(logger->AddLogFile(L"part", FALSE), 1);
    // Without a name part and a date the new file gets the same name as file 0, though it has an
    // id of its own.
    EXPECT_EQ(logger->AddLogFile(nullptr, FALSE), 2);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    std::wstring ids = L"-" + std::to_wstring(session) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"_";
    // The folder goes into a regular expression, so each backslash is doubled first: "C:\Logs\"
    // becomes "C:\\Logs\\".
    std::wregex dated(std::regex_replace(folder, std::wregex(L"\\\\"), L"\\\\") + L"pre-part-" + module + ids +
                      L"\\d{4}-\\d{2}-\\d{2}-\\d{6}\\.txt");
    EXPECT_TRUE(std::regex_match(logger->FileName(1), dated)) << Narrow(logger->FileName(1));
    EXPECT_EQ(logger->FileName(2), folder + L"pre-" + module + L".txt");

    LogToFile(logger.get(), 1, L"DUMP", L"to file one");
    LogMessage(logger.get(), LOG_ERROR, L"to file zero");
    // The name is saved before OpenProcessLogFile, because FileName(0) gives the process file
    // afterwards.
    std::wstring undated = logger->FileName(0);
    logger->OpenProcessLogFile();
    std::wstring processFile = logger->FileName(0);
    std::wregex process(std::regex_replace(folder, std::wregex(L"\\\\"), L"\\\\") + L"pre-logging_logger_test-" +
                        module + ids + L"\\d{4}-\\d{2}-\\d{2}-\\d{6}\\.txt");
    EXPECT_TRUE(std::regex_match(processFile, process)) << Narrow(processFile);
    LogMessage(logger.get(), LOG_ERROR, L"to the process file");
    std::wstring one = logger->FileName(1);
    logger.reset();

    // at() throws when the body is empty, so a missing line fails the test instead of reading past
    // the end.
    EXPECT_EQ(Message(Body(logtest::ReadText(one)).at(0)), L"to file one\r\n");
    EXPECT_EQ(Message(Body(logtest::ReadText(undated)).at(0)), L"to file zero\r\n")
        << "the replaced file 0 wrote out its queue";
    EXPECT_EQ(Message(Body(logtest::ReadText(processFile)).at(0)), L"to the process file\r\n");
}

TEST_F(LoggerTest, PrefixFlagsZeroLeavesOnlyTheCommonWidthOfBlanks) {
    LoggerPtr logger = Make(0);
    std::wstring file = logger->FileName(0);
    // Body still looks for the SERVICE tag, so the flags must affect the message lines and leave
    // the header as it was.
    logger->SetPrefixFlags(0);
    LogMessage(logger.get(), LOG_ERROR, L"bare");
    logger.reset();
    std::vector<std::wstring> body = Body(logtest::ReadText(file));
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0], std::wstring(static_cast<size_t>(lineprefix::CommonWidth()), L' ') + L"bare\r\n");
}

TEST_F(LoggerTest, IdleFileIsClosedByTheWatcherSoAnotherProgramCanMoveIt) {
    LoggerPtr logger = Make(0);
    // The new name still contains the module, so Clean finds the moved file too.
    std::wstring file = logger->FileName(0), moved = folder + module + L"-moved.txt";
    LogMessage(logger.get(), LOG_ERROR, L"before");
    // The file appears only once the line has been written, and a move tried before that would
    // fail for the wrong reason.
    ASSERT_TRUE(testenv::WaitFor([&] { return logtest::Exists(file); }, 5000));
    // Idle for 2 s, seen at the watcher's next 4 s pass.
    bool movedAway = testenv::WaitFor([&] { return MoveFileW(file.c_str(), moved.c_str()) != FALSE; }, 9000);
    ASSERT_TRUE(movedAway) << "error " << GetLastError();
    LogMessage(logger.get(), LOG_ERROR, L"after");
    logger.reset();
    EXPECT_EQ(Message(Body(logtest::ReadText(moved)).at(0)), L"before\r\n");
    // Body expects a header here too, so the message after the move must have started a new file.
    EXPECT_EQ(Message(Body(logtest::ReadText(file)).at(0)), L"after\r\n");
}

}  // namespace
