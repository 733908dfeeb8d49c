// The line prefix from given clock values: fields, order, UTC offset across
// date changes, and the common width.
#include "logging/LinePrefix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds clock values by hand and passes them to the prefix functions, so expected texts do not
// depend on the machine's time or zone. The offset test derives local time from UTC by separate
// arithmetic and expects the zone back, as text and as minutes. The prefix tests check fields and
// padding. The common width is shared state that Build can raise and no test resets, so they read
// it after building and never expect a fixed number.
SYSTEMTIME Make(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME t = {};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    return t;
}

// The local clock of a zone, derived from UTC through file-time arithmetic.
SYSTEMTIME Shift(const SYSTEMTIME& utc, int minutes) {
    FILETIME ft;
    SystemTimeToFileTime(&utc, &ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    // File time counts units of 100 ns, 10,000,000 a second: 345 minutes add 207,000,000,000. The
    // cast keeps the product from overflowing an int, and a negative shift works through unsigned
    // wrap-around.
    u.QuadPart += static_cast<long long>(minutes) * 60 * 10000000LL;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    SYSTEMTIME out;
    FileTimeToSystemTime(&ft, &out);
    return out;
}

// The text takes 9 characters, as in "(+05:45) ", and is built from the returned length, not from
// a terminator.
std::wstring Offset(const SYSTEMTIME& local, const SYSTEMTIME& utc) {
    wchar_t buf[16];
    size_t n = lineprefix::FormatUtcOffset(buf, local, utc);
    return std::wstring(buf, n);
}

// Narrows so that failed comparisons print readably; suits only the ASCII text used here.
std::string N(const std::wstring& s) {
    return std::string(s.begin(), s.end());
}

TEST(UtcOffset, EveryMinuteOfTheHourAndAcrossDateChanges) {
    struct Zone {
        int minutes;
        const wchar_t* text;
    };
    // The sign applies to hours and minutes together: -210 is -(3 * 60 + 30), written -03:30.
    const Zone zones[] = {{345, L"(+05:45) "}, {-210, L"(-03:30) "}, {0, L"(+00:00) "},
                          {840, L"(+14:00) "}, {-720, L"(-12:00) "}, {330, L"(+05:30) "}};
    // UTC hours chosen so that local dates fall on the same day, the next
    // day, the previous day, a new year and a leap day.
    const SYSTEMTIME utcHours[] = {Make(2019, 11, 12, 10, 0), Make(2019, 11, 12, 20, 0), Make(2019, 11, 12, 1, 0),
                                   Make(2019, 12, 31, 22, 0), Make(2020, 1, 1, 0, 0),    Make(2020, 3, 1, 2, 0),
                                   Make(2020, 2, 28, 23, 0)};
    for (const Zone& z : zones) {
        for (const SYSTEMTIME& hour : utcHours) {
            // Each minute is tried because the minutes can carry: at +05:45, 10:14 UTC is 15:59
            // but 10:15 is 16:00, so subtracting hours and minutes separately needs care.
            for (WORD m = 0; m < 60; ++m) {
                SYSTEMTIME utc = hour;
                utc.wMinute = m;
                SYSTEMTIME local = Shift(utc, z.minutes);
                ASSERT_EQ(N(Offset(local, utc)), N(z.text))
                    << "zone " << z.minutes << " utc " << utc.wYear << "-" << utc.wMonth << "-" << utc.wDay << " "
                    << utc.wHour << ":" << m;
                ASSERT_EQ(lineprefix::UtcOffsetMinutes(local, utc), z.minutes);
            }
        }
    }
}

TEST(LinePrefix, FieldsAppearInTheirOrderWithTheirFormats) {
    lineprefix::Clock clock;
    clock.utc = Make(2019, 11, 12, 11, 45, 1, 42);
    clock.local = Make(2019, 11, 12, 13, 45, 1, 42);
    struct Case {
        DWORD flags;
        const wchar_t* tag;
        const wchar_t* expect;  // before the padding
    };
    // The closing ": " comes with any field, right behind a tag's bracket but after a blank
    // otherwise. A tag appears only if its flag is set and the pointer is not null, and with no
    // flags even the ": " is missing.
    const Case cases[] = {
        {lineprefix::kAllFields, L"INFO", L"2019.11.12 13:45:01.042 (+02:00) [4312] [4316] [INFO]: "},
        {lineprefix::kDate, L"INFO", L"2019.11.12 : "},
        {lineprefix::kTime, nullptr, L"13:45:01.042 : "},
        {lineprefix::kUtcOffset, nullptr, L"(+02:00) : "},
        {lineprefix::kProcessId, nullptr, L"[4312] : "},
        {lineprefix::kThreadId, nullptr, L"[4316] : "},
        {lineprefix::kTag, L"LOGLEVEL:5 ", L"[LOGLEVEL:5 ]: "},
        {lineprefix::kAllFields & ~lineprefix::kTag, L"INFO", L"2019.11.12 13:45:01.042 (+02:00) [4312] [4316] : "},
        {lineprefix::kTag | lineprefix::kThreadId, nullptr, L"[4316] : "},
        {0, L"INFO", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        wchar_t out[lineprefix::kCapacity];
        size_t n = lineprefix::Build(out, c.flags, c.tag, clock, 4312, 4316);
        std::wstring got(out, n);
        std::wstring expect = c.expect;
        // Read after Build, because this very prefix may have raised it.
        LONG width = lineprefix::CommonWidth();
        ASSERT_GE(width, static_cast<LONG>(expect.size()));
        EXPECT_EQ(N(got.substr(0, expect.size())), N(expect));
        EXPECT_EQ(got.size(), static_cast<size_t>(width)) << "padded to the common width";
        EXPECT_EQ(got.find_first_not_of(L' ', expect.size()), std::wstring::npos) << "only blanks follow";
        EXPECT_EQ(out[n], L'\0');
    }
}

TEST(LinePrefix, ALongerPrefixRaisesTheWidthForEveryLaterLine) {
    lineprefix::Clock clock = lineprefix::ReadClock();
    wchar_t out[lineprefix::kCapacity];
    LONG before = lineprefix::CommonWidth();
    // The tag alone is longer than the present width, so the prefix must exceed it whatever ran
    // before.
    std::wstring longTag(static_cast<size_t>(before) + 10, L'T');
    size_t n = lineprefix::Build(out, lineprefix::kAllFields, longTag.c_str(), clock, 1, 2);
    EXPECT_GT(static_cast<LONG>(n), before);
    EXPECT_EQ(lineprefix::CommonWidth(), static_cast<LONG>(n));
    EXPECT_EQ(std::wstring(out + n - 2, 2), L": ") << "a prefix longer than the width gets no blanks";
    // The shorter prefix is now filled up to the raised width.
    n = lineprefix::Build(out, lineprefix::kAllFields, L"INFO", clock, 1, 2);
    EXPECT_EQ(static_cast<LONG>(n), lineprefix::CommonWidth());
    n = lineprefix::Build(out, 0, nullptr, clock, 1, 2);
    // Without fields the whole width is blanks, which keeps continuation text aligned.
    EXPECT_EQ(std::wstring(out, n), std::wstring(static_cast<size_t>(lineprefix::CommonWidth()), L' '));
}

}  // namespace
