// Registry values written as an administrator writes them: Windows' own
// reg.exe, "reg add KEY /v NAME /t TYPE /d DATA /f".
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

namespace logtest {

// key: "HKCU\..." or "HKLM\..."; answers reg.exe's exit code (-1 when it did not run).
inline int RegAdd(const std::wstring& key, const std::wstring& name, const std::wstring& type,
                  const std::wstring& data) {
    std::wstring cmd = L"reg.exe add \"" + key + L"\" /v " + name + L" /t " + type + L" /d \"" + data + L"\" /f";
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// The value's type and size as stored (type REG_NONE, size 0 when absent).
inline void RegTypeOf(HKEY root, const std::wstring& path, const wchar_t* name, DWORD* type, DWORD* size) {
    *type = REG_NONE;
    *size = 0;
    HKEY key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
    if (RegQueryValueExW(key, name, nullptr, type, nullptr, size) != ERROR_SUCCESS) *type = REG_NONE;
    RegCloseKey(key);
}

}  // namespace logtest
