// Saves HKLM\Software\Morvane\Kestrel 3 "LogLevel" and puts it back (or
// removes it) afterwards; tests that use it run under LOCKS registry.
#pragma once

// Test helpers also serve DLL-only tests, which do not see the library's sources.
#include <winsock2.h>
#include <windows.h>

namespace logtest {

const wchar_t kProductKey[] = L"Software\\Morvane\\Kestrel 3";

class LevelValueGuard {
public:
    LevelValueGuard() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            m_size = sizeof(m_data);
            m_had = RegQueryValueExW(key, L"LogLevel", nullptr, &m_type, m_data, &m_size) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
    }
    ~LevelValueGuard() {
        HKEY key;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return;
        if (m_had)
            RegSetValueExW(key, L"LogLevel", 0, m_type, m_data, m_size);
        else
            RegDeleteValueW(key, L"LogLevel");
        RegCloseKey(key);
    }
    LevelValueGuard(const LevelValueGuard&) = delete;
    LevelValueGuard& operator=(const LevelValueGuard&) = delete;

    static LONG Set(DWORD level) {
        HKEY key;
        LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
        if (r != ERROR_SUCCESS) return r;
        r = RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
        RegCloseKey(key);
        return r;
    }
    static void Remove() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueW(key, L"LogLevel");
            RegCloseKey(key);
        }
    }
    // REG_DWORD value, or false when missing.
    static bool Read(DWORD* level, DWORD* type) {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
        DWORD size = sizeof(*level);
        bool ok =
            RegQueryValueExW(key, L"LogLevel", nullptr, type, reinterpret_cast<BYTE*>(level), &size) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }

private:
    bool m_had = false;
    DWORD m_type = REG_DWORD;
    BYTE m_data[64] = {};
    DWORD m_size = 0;
};

}  // namespace logtest
