// The level follows the registry value "LogLevel" while the logger lives;
// the same thread closes idle files.
#include "logging/MvLogger.h"

#include "logging/MvLoggerBuffer.h"

#include <process.h>

namespace {

const wchar_t kLevelValue[] = L"LogLevel";

// The value's registry type is ignored: its first four bytes are the level.
bool QueryLevel(HKEY key, DWORD* level, LONG* result) {
    DWORD value = 0, size = sizeof(value);
    LONG r = RegQueryValueExW(key, kLevelValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    if (result) *result = r;
    if (r != ERROR_SUCCESS) return false;
    *level = value;
    return true;
}

}  // namespace

void CMvLogger::ApplySizeForLevel(DWORD level) {
    auto it = m_sizeByLevel.find(level);
    if (it != m_sizeByLevel.end()) InterlockedExchange(&m_dwMaxFileSize, static_cast<LONG>(it->second));
}

void CMvLogger::ReadLevel(HKEY root, const std::wstring& path, BOOL startWatcher, BOOL create) {
    if (!root || path.empty()) return;
    m_hRoot = root;
    m_strKeyPath = path;

    const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE;
    HKEY key = nullptr;
    bool readOnly = false;
    LONG r = create ? RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, access, nullptr, &key, nullptr)
                    : RegOpenKeyExW(root, path.c_str(), 0, access, &key);
    if (r == ERROR_ACCESS_DENIED) {
        r = RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key);
        readOnly = true;
    }
    if (r != ERROR_SUCCESS) {
        InterlockedExchange(&m_dwLevel, 0);
        return;
    }

    DWORD level = 0;
    LONG queried = ERROR_SUCCESS;
    if (!QueryLevel(key, &level, &queried)) {
        level = 0;
        if (create && queried == ERROR_FILE_NOT_FOUND && !readOnly) {
            DWORD zero = 0;
            RegSetValueExW(key, kLevelValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof(zero));
        }
    }
    RegCloseKey(key);
    InterlockedExchange(&m_dwLevel, static_cast<LONG>(level));

    if (startWatcher && m_hStopEvent && !m_hWatchThread) {
        m_hWatchThread.reset(
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CMvLogger::LogLevelWatchThread, this, 0, nullptr)));
    }
}

unsigned __stdcall CMvLogger::LogLevelWatchThread(void* self) {
    static_cast<CMvLogger*>(self)->WatchLoop();
    return 0;
}

void CMvLogger::CloseIdleFiles() {
    // Shared is enough: each file guards its own handle.
    AcquireSRWLockShared(&m_lock);
    for (auto& entry : m_files) entry.second->CloseIfIdle();
    ReleaseSRWLockShared(&m_lock);
}

void CMvLogger::WatchLoop() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(m_hRoot, m_strKeyPath.c_str(), 0, KEY_NOTIFY | KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
    OwnedHandle changed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    bool first = true;
    bool running = changed.valid();
    while (running) {
        ResetEvent(changed.get());
        if (RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, changed.get(), TRUE) != ERROR_SUCCESS) break;
        DWORD level;
        // A change between the first read and arming would otherwise go unseen.
        if (first && QueryLevel(key, &level, nullptr)) {
            InterlockedExchange(&m_dwLevel, static_cast<LONG>(level));
            ApplySizeForLevel(level);
        }
        first = false;
        for (;;) {
            HANDLE waits[2] = {m_hStopEvent.get(), changed.get()};
            DWORD r = WaitForMultipleObjects(2, waits, FALSE, kWatchTimeoutMs);
            if (r == WAIT_OBJECT_0 + 1) {
                if (QueryLevel(key, &level, nullptr)) {
                    InterlockedExchange(&m_dwLevel, static_cast<LONG>(level));
                    ApplySizeForLevel(level);
                }
                break;  // arm again
            }
            if (r == WAIT_TIMEOUT) {
                CloseIdleFiles();
                continue;
            }
            running = false;  // stop, or the wait failed
            break;
        }
    }
    RegCloseKey(key);
}
