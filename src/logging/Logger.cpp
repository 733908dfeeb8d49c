// The free log calls every part of the library uses.
#include "logging/Logger.h"

#include "logging/MvLogger.h"

IMvLogger* g_pLogger = nullptr;

// Passes the arguments on unformatted, so a logger can drop a line by its level before any
// formatting is done.
void LogMessage(IMvLogger* logger, DWORD level, const wchar_t* format, ...) {
    if (!logger) return;
    va_list args;
    va_start(args, format);
    logger->LogV(level, format, args);
    va_end(args);
}

void LogData(IMvLogger* logger, DWORD level, const void* data, DWORD count, const wchar_t* format, ...) {
    if (!logger) return;
    va_list args;
    va_start(args, format);
    logger->LogDataV(level, data, count, format, args);
    va_end(args);
}

void LogTagged(IMvLogger* logger, const wchar_t* tag, const wchar_t* format, ...) {
    if (!logger) return;
    va_list args;
    va_start(args, format);
    logger->LogTaggedV(tag, format, args);
    va_end(args);
}

// Takes the concrete class because file ids are not part of IMvLogger; no level is given, so none
// filters these lines.
void LogToFile(CMvLogger* logger, int fileId, const wchar_t* tag, const wchar_t* format, ...) {
    if (!logger) return;
    va_list args;
    va_start(args, format);
    logger->LogToFileV(fileId, tag, format, args);
    va_end(args);
}
