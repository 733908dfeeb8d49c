// The level follows the registry value "LogLevel" while the logger lives;
// the same thread closes idle files.
#include "logging/MvLogger.h"

#include "common/Locks.h"
#include "common/OwnedRegKey.h"
#include "logging/MvLoggerBuffer.h"

#include <cstdio>

namespace {

const wchar_t kLevelValue[] = L"LogLevel";

}  // namespace

regnumber::Reading CMvLogger::QueryLevel(HKEY key) {
    regnumber::Reading r = regnumber::Read(key, kLevelValue);
    if (m_levelWarning.ShouldWarn(r)) {
        wchar_t type[32];
        regnumber::TypeName(r.type, type);
        wchar_t text[256];
        _snwprintf(text, 255,
                   L"CMvLogger::ReadLevel: The registry value %s is of type %s (%u bytes), not a REG_DWORD or a "
                   L"decimal REG_SZ: it is ignored, as if it were absent.",
                   kLevelValue, type, static_cast<unsigned>(r.size));
        text[255] = 0;
        ReportSettingWarning(text);
    }
    return r;
}

void CMvLogger::ReportSettingWarning(const wchar_t* text) {
    {
        CsGuard guard(m_csWarning);
        // Until the process log file is named, a warning waits for it: the
        // undated file is normally never made, and the dump's logger never
        // reports (the process log says it once).
        if (!m_bReportsSettings) {
            m_strPendingWarning = text;
            return;
        }
    }
    // Whatever the level: a level that is wrongly set is 0, so a warning's
    // level would hide it.
    LogTagged(this, L"WARNING", L"%s", text);
}

void CMvLogger::StartReportingSettings() {
    std::wstring pending;
    {
        CsGuard guard(m_csWarning);
        m_bReportsSettings = true;
        pending.swap(m_strPendingWarning);
    }
    if (!pending.empty()) LogTagged(this, L"WARNING", L"%s", pending.c_str());
}

void CMvLogger::ApplySizeForLevel(DWORD level) {
    auto it = m_sizeByLevel.find(level);
    if (it != m_sizeByLevel.end()) m_dwMaxFileSize = static_cast<LONG>(it->second);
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
        m_dwLevel = 0;
        return;
    }
    OwnedRegKey key(opened);

    // A value of another type counts as absent but is left as it is: it is
    // someone's setting, and the warning says why it has no effect.
    regnumber::Reading read = QueryLevel(key.get());
    DWORD level = read.outcome == regnumber::Outcome::Number ? read.value : 0;
    if (read.outcome == regnumber::Outcome::Missing) {
        if (create && !readOnly) {
            DWORD zero = 0;
            RegSetValueExW(key.get(), kLevelValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof(zero));
        }
    }
    key.reset();
    m_dwLevel = static_cast<LONG>(level);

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
        // Read after arming, every time: a change between a read and the
        // arming after it would otherwise go unseen.
        regnumber::Reading read = QueryLevel(key.get());
        if (read.outcome == regnumber::Outcome::Number) {
            m_dwLevel = static_cast<LONG>(read.value);
            ApplySizeForLevel(read.value);
        }  // absent, or counting as absent: the level stays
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
