// Saves a value under HKLM\Software\Morvane\Kestrel 3 ("LogLevel" unless
// another is named) and puts it back (or removes it) afterwards; tests that
// use it run under LOCKS registry.
#pragma once

// Test helpers also serve DLL-only tests, which do not see the library's sources.
#include <winsock2.h>
#include <windows.h>

namespace logtest {

// Constructing a guard reads one value under the product key into a member buffer; its destructor
// writes the same type and bytes back, or deletes the value when that read had failed. In between,
// a test changes the registry through the static helpers, which keep no state and open the key
// anew on each call. A guard must therefore exist before the first Set or Remove of its value, and
// be given the same name.
const wchar_t kProductKey[] = L"Software\\Morvane\\Kestrel 3";
const wchar_t kLevelValue[] = L"LogLevel";
const wchar_t kDumpValue[] = L"DumpNetworkData";

class LevelValueGuard {
public:
    explicit LevelValueGuard(const wchar_t* name = kLevelValue) : m_name(name) {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            // m_size goes in as the buffer's capacity and comes back as the stored length, which
            // the destructor passes on; a REG_DWORD leaves 4.
            m_size = sizeof(m_data);
            m_had = RegQueryValueExW(key, m_name, nullptr, &m_type, m_data, &m_size) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
    }
    ~LevelValueGuard() {
        HKEY key;
        // Creating instead of opening lets the saved value return even when the key itself was
        // deleted meanwhile.
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return;
        if (m_had)
            RegSetValueExW(key, m_name, 0, m_type, m_data, m_size);
        else
            RegDeleteValueW(key, m_name);
        RegCloseKey(key);
    }
    LevelValueGuard(const LevelValueGuard&) = delete;
    LevelValueGuard& operator=(const LevelValueGuard&) = delete;

    static LONG Set(DWORD level, const wchar_t* name = kLevelValue) {
        HKEY key;
        LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
        if (r != ERROR_SUCCESS) return r;
        r = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
        RegCloseKey(key);
        return r;
    }
    static void Remove(const wchar_t* name = kLevelValue) {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueW(key, name);
            RegCloseKey(key);
        }
    }
    // REG_DWORD value, or false when missing.
    static bool Read(DWORD* level, DWORD* type, const wchar_t* name = kLevelValue) {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
        DWORD size = sizeof(*level);
        // The type is handed back to the caller, not checked here.
        bool ok = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(level), &size) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const wchar_t* m_name;
    bool m_had = false;
    DWORD m_type = REG_DWORD;
    BYTE m_data[64] = {};
    DWORD m_size = 0;
};

}  // namespace logtest
