// The level follows the registry value "LogLevel" while the logger lives;
// the same thread closes idle files.
#include "logging/MvLogger.h"

#include "common/Locks.h"
#include "common/OwnedRegKey.h"
#include "logging/MvLoggerBuffer.h"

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
    HKEY opened = nullptr;
    bool readOnly = false;
    LONG r = create ? RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, access, nullptr, &opened, nullptr)
                    : RegOpenKeyExW(root, path.c_str(), 0, access, &opened);
    if (r == ERROR_ACCESS_DENIED) {
        r = RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &opened);
        readOnly = true;
    }
    if (r != ERROR_SUCCESS) {
        InterlockedExchange(&m_dwLevel, 0);
        return;
    }
    OwnedRegKey key(opened);

    DWORD level = 0;
    LONG queried = ERROR_SUCCESS;
    if (!QueryLevel(key.get(), &level, &queried)) {
        level = 0;
        if (create && queried == ERROR_FILE_NOT_FOUND && !readOnly) {
            DWORD zero = 0;
            RegSetValueExW(key.get(), kLevelValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof(zero));
        }
    }
    key.reset();
    InterlockedExchange(&m_dwLevel, static_cast<LONG>(level));

    if (startWatcher && m_hStopEvent && !m_hWatchThread)
        StartThread(&CMvLogger::LogLevelWatchThread, this, kThreadRunning, &m_hWatchThread);
}

unsigned __stdcall CMvLogger::LogLevelWatchThread(void* self) {
    static_cast<CMvLogger*>(self)->WatchLoop();
    return 0;
}

void CMvLogger::CloseIdleFiles() {
    // Shared is enough: each file guards its own handle.
    SrwSharedGuard guard(&m_lock);
    for (auto& entry : m_files) entry.second->CloseIfIdle();
}

void CMvLogger::WatchLoop() {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(m_hRoot, m_strKeyPath.c_str(), 0, KEY_NOTIFY | KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return;
    OwnedRegKey key(opened);
    OwnedHandle changed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    bool running = changed.valid();
    while (running) {
        ResetEvent(changed.get());
        if (RegNotifyChangeKeyValue(key.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, changed.get(), TRUE) != ERROR_SUCCESS) break;
        DWORD level;
        // Read after arming, every time: a change between a read and the
        // arming after it would otherwise go unseen.
        if (QueryLevel(key.get(), &level, nullptr)) {
            InterlockedExchange(&m_dwLevel, static_cast<LONG>(level));
            ApplySizeForLevel(level);
        }
        for (;;) {
            HANDLE waits[2] = {m_hStopEvent.get(), changed.get()};
            DWORD r = WaitForMultipleObjects(2, waits, FALSE, kWatchTimeoutMs);
            if (r == WAIT_OBJECT_0 + 1) break;  // arm again, then read
            if (r == WAIT_TIMEOUT) {
                CloseIdleFiles();
                continue;
            }
            running = false;  // stop, or the wait failed
            break;
        }
    }
}
