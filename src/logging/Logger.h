// The diagnostic log as the rest of the library sees it.
#pragma once

#include "common/compat.h"

#include <cstdarg>

struct IMvLogger {
    virtual void LogV(DWORD level, const wchar_t* format, va_list args) = 0;
    virtual void LogTaggedV(const wchar_t* tag, const wchar_t* format, va_list args) = 0;
    virtual void LogDataV(DWORD level, const void* data, DWORD count, const wchar_t* format, va_list args) = 0;
    virtual BOOL IsLevelEnabled(DWORD level) = 0;
    virtual ~IMvLogger() = default;
};

class CMvLogger;

// The library's logger, created by KsInit and deleted by KsCleanUp; null
// outside them. Every subsystem logs through it.
extern IMvLogger* g_pLogger;

// A null logger writes nothing. Logging keeps the thread's last error.
void LogMessage(IMvLogger* logger, DWORD level, const wchar_t* format, ...);
void LogData(IMvLogger* logger, DWORD level, const void* data, DWORD count, const wchar_t* format, ...);
// A line with the tag in place of a level text, whatever the level.
void LogTagged(IMvLogger* logger, const wchar_t* tag, const wchar_t* format, ...);
void LogToFile(CMvLogger* logger, int fileId, const wchar_t* tag, const wchar_t* format, ...);

// Log levels used across the library.
enum LogLevel : DWORD {
    LOG_ERROR = 0,
    LOG_WARNING = 1,
    LOG_INFO = 2,
    LOG_DEBUG = 3,
    LOG_TRACE = 4,
    LOG_DUMP = 10,
};
