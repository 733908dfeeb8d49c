// Placeholder logger: accepts every call and writes nothing.
#pragma once

#include "logging/Logger.h"

class CMvLogger : public IMvLogger {
public:
    void LogV(DWORD, const wchar_t*, va_list) override {}
    void LogTaggedV(const wchar_t*, const wchar_t*, va_list) override {}
    void LogDataV(DWORD, const void*, DWORD, const wchar_t*, va_list) override {}
    BOOL IsLevelEnabled(DWORD) override { return FALSE; }

    int AddLogFile(const wchar_t*, BOOL) { return -1; }
    void OpenProcessLogFile() {}
    void SetPrefixFlags(DWORD) {}
};

CMvLogger* CreateLogger(const wchar_t* moduleName);
