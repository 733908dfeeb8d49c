// A logger that keeps every line it is given, for tests of the internals
// that check what the session manager logs (install it as g_pLogger).
#pragma once

#include "logging/Logger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class SessionLogCapture : public IMvLogger {
public:
    struct Line {
        DWORD level;
        std::wstring text;
    };

    void LogV(DWORD level, const wchar_t* format, va_list args) override {
        wchar_t buffer[2048];
        _vsnwprintf(buffer, 2047, format, args);
        buffer[2047] = 0;
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(Line{level, buffer});
    }
    void LogTaggedV(const wchar_t*, const wchar_t* format, va_list args) override { LogV(LOG_INFO, format, args); }
    void LogDataV(DWORD level, const void*, DWORD, const wchar_t* format, va_list args) override { LogV(level, format, args); }
    BOOL IsLevelEnabled(DWORD) override { return TRUE; }

    size_t Count(DWORD level, const std::wstring& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const Line& l : m_lines) n += (l.level == level && l.text == text) ? 1 : 0;
        return n;
    }
    std::vector<Line> Lines() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    // Whether the library's LogMessage hands lines to its logger in this build.
    bool ReachesLoggers() {
        LogMessage(this, LOG_ERROR, L"probe %d", 1);
        return Count(LOG_ERROR, L"probe 1") > 0;
    }

private:
    std::mutex m_lock;
    std::vector<Line> m_lines;
};
