// Loggers for tests: a registry key of their own (under HKCU, so no other
// test sees it) and a module name of their own (so files never mix).
#pragma once

#include "logging/MvLogger.h"

#include <memory>
#include <string>

namespace logtest {

// Gives each test logger a level key that it alone reads, and deletes that key at the end. The
// process id in the path separates test processes running at once, the name separates keys within
// one process. SettingsFor ties such a key to a module name, and the created logger goes into a
// LoggerPtr. Declare the key before the logger, so that it is destroyed after it.
class PrivateLevelKey {
public:
    explicit PrivateLevelKey(const std::wstring& name)
        : m_path(L"Software\\Morvane\\LogTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name) {}
    // The key appears only with the first SetValue; if none was made, the deletion fails and that
    // is ignored.
    ~PrivateLevelKey() { RegDeleteKeyW(HKEY_CURRENT_USER, m_path.c_str()); }
    PrivateLevelKey(const PrivateLevelKey&) = delete;
    PrivateLevelKey& operator=(const PrivateLevelKey&) = delete;

    void SetLevel(DWORD level) { SetValue(L"LogLevel", level); }
    void SetValue(const wchar_t* name, DWORD value) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
            ERROR_SUCCESS) {
            RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
            RegCloseKey(key);
        }
    }
    void RemoveValue(const wchar_t* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueW(key, name);
            RegCloseKey(key);
        }
    }
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
};

inline LoggerSettings SettingsFor(const std::wstring& module, const PrivateLevelKey& key) {
    LoggerSettings s;
    s.root = HKEY_CURRENT_USER;
    s.keyPath = key.Path();
    s.moduleName = module;
    return s;
}

// LoggerPtr must be the sole owner of the logger it wraps.
struct LoggerDeleter {
    void operator()(CMvLogger* p) const { delete p; }
};
using LoggerPtr = std::unique_ptr<CMvLogger, LoggerDeleter>;

}  // namespace logtest
