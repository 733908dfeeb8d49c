// The diagnostic logger: levels from the registry, line format, log files.
#pragma once

#include "common/Locks.h"
#include "common/Thread.h"
#include "logging/Logger.h"
#include "logging/RegistryNumber.h"

#include <atomic>
#include <map>
#include <string>

class CMvLoggerBuffer;

// What CreateLogger builds a logger from.
struct LoggerSettings {
    HKEY root = HKEY_LOCAL_MACHINE;
    std::wstring keyPath = L"Software\\Morvane\\Kestrel 3";
    std::wstring companyFolder = L"Morvane";
    std::wstring productFolder = L"Kestrel 3";
    std::wstring moduleName = L"mvksapi";
    std::wstring filePrefix;  // empty: none
    int specialFolder = 35;   // CSIDL_COMMON_APPDATA
    BOOL createRegistryEntries = TRUE;
    BOOL queuedWrites = TRUE;
    DWORD defaultMaxFileSize = 52428800;
    // Log files may hold traffic dumps: by default only SYSTEM and
    // Administrators may read them.
    BOOL restrictedAccess = TRUE;
    std::map<DWORD, DWORD> sizeByLevel = {{2, 52428800}, {3, 104857600}};
};

class CMvLogger : public IMvLogger {
public:
    static const wchar_t kOpenSddl[];
    static const DWORD kMaxFiles = 300;
    static const DWORD kWatchTimeoutMs = 4000;

    CMvLogger(const std::wstring& logFolder, DWORD defaultMaxFileSize);
    ~CMvLogger() override;
    CMvLogger(const CMvLogger&) = delete;
    CMvLogger& operator=(const CMvLogger&) = delete;

    void LogV(DWORD level, const wchar_t* format, va_list args) override;
    void LogTaggedV(const wchar_t* tag, const wchar_t* format, va_list args) override;
    void LogDataV(DWORD level, const void* data, DWORD count, const wchar_t* format, va_list args) override;
    BOOL IsLevelEnabled(DWORD level) override;

    void LogToFileV(int fileId, const wchar_t* tag, const wchar_t* format, va_list args);

    // Answers the new file's id (0 with replaceDefault), -1 when it cannot be made.
    int AddLogFile(const wchar_t* namePart, BOOL replaceDefault);
    void OpenProcessLogFile();
    void SetPrefixFlags(DWORD flags);

    // Used by CreateLogger.
    void Configure(const LoggerSettings& settings);

    // A plain read: an aligned 32-bit read is atomic, and a locked one would
    // write the line every logging thread reads.
    DWORD CurrentLevel() const { return static_cast<DWORD>(m_dwLevel); }
    // The size limit that files made from now on are given.
    DWORD MaxFileSize() const { return static_cast<DWORD>(m_dwMaxFileSize); }
    const std::wstring& LogFolder() const { return m_strLogFolder; }
    // Why the log folder was refused ("" while it is used): logging is then off.
    std::wstring FolderRefusal();
    // The descriptors files and the log folder are made with.
    const std::wstring& FileSddl() const { return m_strSddl; }
    const std::wstring& FolderSddl() const { return m_strFolderSddl; }
    // Full name of a file's current file ("" when the id is unknown).
    std::wstring FileName(int fileId);

    // For writers that build many lines at once (the data dump): the prefix a
    // line with this tag gets now, into lineprefix::kCapacity units; answers
    // its length.
    size_t LinePrefix(const wchar_t* tag, wchar_t* out);
    // Whole lines, prefixes and line ends included, handed to a file as one
    // piece; dropped when the id is unknown. For a file written at once
    // (not queued): 0 once all of it is in the file, else the error that
    // kept it out (none of it is in the file).
    DWORD AppendToFile(int fileId, const wchar_t* text, size_t units);
    // The file writes out what it holds and closes; the id is forgotten, so
    // later lines for it are dropped.
    void RemoveLogFile(int fileId);

private:
    // Format into a 4,096-unit buffer; answers the length, -1 when it failed or was cut.
    static int FormatText(wchar_t* out, const wchar_t* format, va_list args);
    static void LevelTag(DWORD level, bool trailingBlank, wchar_t* out);
    // Prefix, text and CR LF handed to the file in one piece, built before
    // the lock is taken.
    void WriteLine(int fileId, const wchar_t* tag, const wchar_t* text, size_t length);
    CMvLoggerBuffer* FindFileLocked(int fileId);  // m_lock held
    std::wstring BuildBaseName(const wchar_t* namePart);
    // Makes the log folder (private) and checks it; false once it was refused.
    bool EnsureLogFolder();
    void RefuseFolder(const std::wstring& folder, const std::wstring& reason);
    CMvLoggerBuffer* MakeFile(const wchar_t* namePart);
    void BuildHeader();

    // Registry level and its watcher (LogLevelWatch.cpp).
    void ReadLevel(HKEY root, const std::wstring& path, BOOL startWatcher, BOOL create);
    void ApplySizeForLevel(DWORD level);
    // "LogLevel" by its type; a wrongly typed one is reported once.
    regnumber::Reading QueryLevel(HKEY key);
    void ReportSettingWarning(const wchar_t* text);
    void StartReportingSettings();
    static unsigned __stdcall LogLevelWatchThread(void* self);
    void WatchLoop();
    void CloseIdleFiles();

    std::atomic<LONG> m_dwLevel{0};
    DWORD m_dwProcessId;
    LONG m_nSessionId;
    std::atomic<LONG> m_dwPrefixFlags{0};
    // Guards the file map and the file-id counter: shared for log calls
    // (a line is one queued piece, so lines never mix), exclusive when files
    // are added, replaced or destroyed. Every log call writes its word, so it
    // has a cache line of its own: the fields each call only reads stay
    // shared between the cores instead of following the lock around.
    char m_padBeforeLock[64];
    SRWLOCK m_lock = SRWLOCK_INIT;
    char m_padAfterLock[64];
    CriticalSection m_csHex;    // the LogData scratch buffer
    wchar_t* m_pHex = nullptr;  // whole LogData lines are assembled here
    size_t m_cchHex = 0;
    std::atomic<LONG> m_dwMaxFileSize;
    std::map<DWORD, DWORD> m_sizeByLevel;
    OwnedThread m_hWatchThread;
    HKEY m_hRoot = nullptr;
    std::wstring m_strKeyPath;
    OwnedHandle m_hStopEvent;
    std::wstring m_strLogFolder;
    BOOL m_bQueued = TRUE;
    std::wstring m_strHeader;
    DWORD m_nMaxFiles = kMaxFiles;
    int m_nNextFileId = 0;
    std::map<int, CMvLoggerBuffer*> m_files;
    std::atomic<LONG> m_nFileCount{0};
    std::wstring m_strModule = L"mvksapi";
    std::wstring m_strFilePrefix;
    std::wstring m_strSddl;
    std::wstring m_strFolderSddl;  // "" : the default descriptor
    regnumber::WarnOnce m_levelWarning;
    CriticalSection m_csWarning;  // the four below
    bool m_bReportsSettings = false;
    std::wstring m_strPendingWarning;
    std::atomic<bool> m_bFolderRefused{false};  // read without the lock by every file made
    std::wstring m_strFolderRefusal;
};

// Builds a logger from settings; nullptr when it cannot be made.
CMvLogger* CreateLoggerWithSettings(const LoggerSettings& settings);
// The library's logger: module name "mvksapi" when none (or an empty one) is given.
CMvLogger* CreateLogger(const wchar_t* moduleName);
