#include "logging/MvLogger.h"

#include <new>

CMvLogger* CreateLogger(const wchar_t*) { return new (std::nothrow) CMvLogger(); }

void LogMessage(IMvLogger*, DWORD, const wchar_t*, ...) {}
void LogData(IMvLogger*, DWORD, const void*, DWORD, const wchar_t*, ...) {}
void LogToFile(CMvLogger*, int, const wchar_t*, const wchar_t*, ...) {}
