#include "logging/MvLogger.h"

#include "logging/LineFormat.h"
#include "logging/LinePrefix.h"
#include "logging/LogCleanup.h"
#include "logging/LogFolderTrust.h"
#include "logging/ProtectedFileSddl.h"
#include "logging/MvLoggerBuffer.h"
#include "logging/OsVersion.h"
#include "pipe/valtlib.h"

#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#ifndef MVKSAPI_BUILD_DATE
// Two steps are needed: ## pastes its argument unexpanded, so a single macro would give L__DATE__
// instead of the wide date string.
#define MVKSAPI_WIDEN2(x) L##x
#define MVKSAPI_WIDEN(x) MVKSAPI_WIDEN2(x)
#define MVKSAPI_BUILD_DATE MVKSAPI_WIDEN(__DATE__)
#endif

const wchar_t CMvLogger::kOpenSddl[] = L"D:(A;;GA;;;WD)";

namespace {

const size_t kTextCapacity = 4096;  // units, terminating zero included
const wchar_t kFormatError[] = L"Error in _vsnwprintf_s() while logging this string. szFormat=\"";
const wchar_t* const kLevelNames[] = {L"ERROR", L"WARNING", L"INFO", L"DEBUG"};
const DWORD kSpinCount = 4000;  // a waiter spins before it blocks in the kernel

}  // namespace

CMvLogger::CMvLogger(const std::wstring& logFolder, DWORD defaultMaxFileSize)
    : m_dwProcessId(GetCurrentProcessId()),
      m_nSessionId(-1),
      m_dwMaxFileSize(static_cast<LONG>(defaultMaxFileSize)),
      m_strLogFolder(logFolder),
      m_strSddl(kOpenSddl) {
    SetCriticalSectionSpinCount(m_csHex.get(), kSpinCount);
    DWORD session = 0;
    // The session id stays -1 when the lookup fails, and file names then carry that number.
    if (ProcessIdToSessionId(m_dwProcessId, &session)) m_nSessionId = static_cast<LONG>(session);
    // File names are appended to the folder directly, and EnsureLogFolder creates a folder at each
    // backslash, so without the closing one the last folder would not be made. An empty folder
    // stays empty and means the current directory.
    if (!m_strLogFolder.empty() && m_strLogFolder.back() != L'\\') m_strLogFolder += L'\\';
    // Must exist before Configure runs: ReadLevel starts the watch thread only when this event is
    // there.
    m_hStopEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

CMvLogger::~CMvLogger() {
    if (m_hWatchThread) {
        SetEvent(m_hStopEvent.get());
        m_hWatchThread.Join();
    }
    {
        SrwExclusiveGuard guard(&m_lock);
        // Each file writes out what is still queued before it closes.
        for (auto& entry : m_files) delete entry.second;
        m_files.clear();
        m_nFileCount = 0;
    }
    delete[] m_pHex;
    m_pHex = nullptr;
}

void CMvLogger::Configure(const LoggerSettings& s) {
    if (s.restrictedAccess) {
        m_strSddl = ProtectedFileSddl();
        m_strFolderSddl = ProtectedFolderSddl();
    } else {
        m_strSddl = kOpenSddl;
        m_strFolderSddl.clear();
    }
    m_bQueued = s.queuedWrites;
    SetPrefixFlags(lineprefix::kAllFields);
    ReadLevel(s.root, s.keyPath, TRUE, s.createRegistryEntries);

    m_dwMaxFileSize = static_cast<LONG>(s.defaultMaxFileSize);
    m_sizeByLevel = s.sizeByLevel;
    ApplySizeForLevel(CurrentLevel());

    BuildHeader();
    m_strModule = s.moduleName.empty() ? L"mvksapi" : s.moduleName;
    m_strFilePrefix = s.filePrefix;
    CMvLoggerBuffer* file = EnsureLogFolder() ? MakeFile(nullptr) : nullptr;
    if (file) {
        SrwExclusiveGuard guard(&m_lock);
        m_files[0] = file;
        m_nFileCount = static_cast<LONG>(m_files.size());
    }
    m_nNextFileId = 1;
}

void CMvLogger::SetPrefixFlags(DWORD flags) {
    m_dwPrefixFlags = static_cast<LONG>(flags);
}

void CMvLogger::BuildHeader() {
    wchar_t prefix[lineprefix::kCapacity];
    // Goes through the same Build as ordinary lines, so the header's prefix also counts toward the
    // common width.
    lineprefix::Build(prefix, static_cast<DWORD>(m_dwPrefixFlags), L"SERVICE", lineprefix::ReadClock(), m_dwProcessId,
                      GetCurrentThreadId());
    wchar_t os[512];
    GetOsVersionText(os, 512);
    m_strHeader = L"\r\n";
    m_strHeader += prefix;
    m_strHeader += L"Build ";
    m_strHeader += MVKSAPI_BUILD_DATE;
    m_strHeader += L". ";
    m_strHeader += os;
    m_strHeader += L"\r\n";
}

bool CMvLogger::EnsureLogFolder() {
    if (m_bFolderRefused) return false;
    if (m_strLogFolder.empty()) return true;
    const size_t last = m_strLogFolder.size() - 1;  // the log folder's own backslash
    size_t parent = std::wstring::npos;
    for (size_t i = m_strLogFolder.find(L'\\'); i != std::wstring::npos; i = m_strLogFolder.find(L'\\', i + 1)) {
        if (i == 0 || m_strLogFolder[i - 1] == L':' || m_strLogFolder[i - 1] == L'\\') continue;
        // Parents as the system makes them; the log folder private.
        logtrust::CreateFolder(m_strLogFolder.substr(0, i), i == last ? m_strFolderSddl : std::wstring());
        if (i != last) parent = i;
    }
    std::wstring reason;
    const std::wstring folder = m_strLogFolder.substr(0, last);
    bool trusted = logtrust::IsTrustedFolder(folder, &reason);
    if (trusted && parent != std::wstring::npos) {
        // The folder above it is ours too (the company folder): a link there
        // moves the log folder just as well.
        DWORD attr = GetFileAttributesW(m_strLogFolder.substr(0, parent).c_str());
        if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
            trusted = false;
            reason = L"the folder above it is a link (reparse point)";
        }
    }
    if (!trusted) RefuseFolder(folder, reason);
    return trusted;
}

void CMvLogger::RefuseFolder(const std::wstring& folder, const std::wstring& reason) {
    {
        CsGuard guard(m_csWarning);
        if (m_bFolderRefused) return;
        m_bFolderRefused = true;
        m_strFolderRefusal = L"CMvLogger: The log folder " + folder + L" is not used, so nothing is logged: " + reason;
    }
    // Said once; the log itself is what was refused.
    OutputDebugStringW((m_strFolderRefusal + L"\r\n").c_str());
}

std::wstring CMvLogger::FolderRefusal() {
    CsGuard guard(m_csWarning);
    return m_strFolderRefusal;
}

std::wstring CMvLogger::BuildBaseName(const wchar_t* namePart) {
    std::wstring name = m_strLogFolder;
    if (!m_strFilePrefix.empty()) name += m_strFilePrefix + L"-";
    if (namePart && *namePart) {
        SYSTEMTIME t;
        GetLocalTime(&t);
        wchar_t tail[96];
        _snwprintf(tail, 95, L"-%d-%d_%04d-%02d-%02d-%02d%02d%02d", static_cast<int>(m_nSessionId),
                   static_cast<int>(m_dwProcessId), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
        tail[95] = 0;
        name += namePart;
        name += L"-";
        name += m_strModule;
        name += tail;
    } else {
        name += m_strModule;
    }
    return name;
}

// Turns both kinds of exception into null. CValtException is thrown as a pointer, so the handler
// has to delete it.
CMvLoggerBuffer* CMvLogger::MakeFile(const wchar_t* namePart) {
    try {
        std::wstring base = BuildBaseName(namePart);
        return new CMvLoggerBuffer(base, m_strSddl.c_str(), static_cast<DWORD>(m_dwMaxFileSize), m_bQueued,
                                   m_strHeader);
    } catch (valtlib::CValtException* e) {
        delete e;
    } catch (const std::exception&) {
    }
    return nullptr;
}

int CMvLogger::AddLogFile(const wchar_t* namePart, BOOL replaceDefault) {
    // Nothing is listed, moved or deleted in a folder that is not ours.
    if (!EnsureLogFolder()) return -1;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    logcleanup::DeleteOldRotatedFiles(m_strLogFolder, m_strModule, now);
    logcleanup::CapFileCount(m_strLogFolder, m_strModule, m_strFilePrefix, m_nMaxFiles);

    CMvLoggerBuffer* file = MakeFile(namePart);
    if (!file) return -1;

    SrwExclusiveGuard guard(&m_lock);
    int id;
    if (replaceDefault) {
        auto it = m_files.find(0);
        if (it != m_files.end()) {
            delete it->second;  // writes out its queue first; log calls wait meanwhile
            it->second = file;
        } else {
            m_files[0] = file;
        }
        id = 0;
    } else {
        id = m_nNextFileId++;
        m_files[id] = file;
    }
    m_nFileCount = static_cast<LONG>(m_files.size());
    return id;
}

void CMvLogger::OpenProcessLogFile() {
    std::vector<wchar_t> path(32768);
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) return;
    std::wstring name(path.data(), n);
    size_t slash = name.find_last_of(L'\\');
    if (slash != std::wstring::npos) name = name.substr(slash + 1);
    size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos) name = name.substr(0, dot);
    AddLogFile(name.c_str(), TRUE);
    StartReportingSettings();
}

std::wstring CMvLogger::FileName(int fileId) {
    // The returned string is built before the guard lets go, so the file cannot vanish while its
    // name is read.
    SrwSharedGuard guard(&m_lock);
    CMvLoggerBuffer* file = FindFileLocked(fileId);
    return file ? file->FileName() : std::wstring();
}

size_t CMvLogger::LinePrefix(const wchar_t* tag, wchar_t* out) {
    return lineprefix::Build(out, static_cast<DWORD>(m_dwPrefixFlags), tag, lineprefix::ReadClock(), m_dwProcessId,
                             GetCurrentThreadId());
}

DWORD CMvLogger::AppendToFile(int fileId, const wchar_t* text, size_t units) {
    if (!text || units == 0) return ERROR_SUCCESS;
    if (units > MAXDWORD / sizeof(wchar_t)) return ERROR_INVALID_PARAMETER;
    DWORD saved = GetLastError();
    DWORD code = ERROR_INVALID_HANDLE;
    {
        SrwSharedGuard guard(&m_lock);
        if (CMvLoggerBuffer* file = FindFileLocked(fileId))
            code = file->Append(text, static_cast<DWORD>(units * sizeof(wchar_t)));
    }
    SetLastError(saved);
    return code;
}

void CMvLogger::RemoveLogFile(int fileId) {
    CMvLoggerBuffer* file = nullptr;
    {
        SrwExclusiveGuard guard(&m_lock);
        auto it = m_files.find(fileId);
        if (it == m_files.end()) return;
        file = it->second;
        m_files.erase(it);
        m_nFileCount = static_cast<LONG>(m_files.size());
    }
    // Out of the map: its writer drains and the file closes without holding up other lines.
    DWORD saved = GetLastError();
    delete file;
    SetLastError(saved);
}

// The caller holds m_lock, shared or exclusive, and may use the pointer only as long as it does.
CMvLoggerBuffer* CMvLogger::FindFileLocked(int fileId) {
    auto it = m_files.find(fileId);
    return it == m_files.end() ? nullptr : it->second;
}

// Answers the length, or -1 for a null format or a text that does not fit. out needs kTextCapacity
// units and is zero-terminated in each case, so a caller can still use the part that fitted.
int CMvLogger::FormatText(wchar_t* out, const wchar_t* format, va_list args) {
    out[0] = 0;
    if (!format) return -1;
    // msvcrt: -1 when the text does not fit; what fits is in the buffer.
    int n = _vsnwprintf(out, kTextCapacity - 1, format, args);
    out[kTextCapacity - 1] = 0;
    if (n < 0) return -1;
    out[n] = 0;
    return n;
}

// out needs 32 units. Levels 0 to 3 index kLevelNames; level 10 becomes "LOGLEVEL:10", with a
// blank after it if asked for.
void CMvLogger::LevelTag(DWORD level, bool trailingBlank, wchar_t* out) {
    if (level < 4) {
        wcscpy(out, kLevelNames[level]);
        return;
    }
    _snwprintf(out, 31, trailingBlank ? L"LOGLEVEL:%u " : L"LOGLEVEL:%u", static_cast<unsigned>(level));
    out[31] = 0;
}

void CMvLogger::WriteLine(int fileId, const wchar_t* tag, const wchar_t* text, size_t length) {
    wchar_t line[lineprefix::kCapacity + kTextCapacity + 2];
    std::wstring longLine;
    size_t p = lineprefix::Build(line, static_cast<DWORD>(m_dwPrefixFlags), tag, lineprefix::ReadClock(), m_dwProcessId,
                                 GetCurrentThreadId());
    const wchar_t* out = line;
    // Prefix and text are each at most 4,095 units here, so with the line end they fit the stack
    // buffer. Longer texts come from LogToFileV, whose error line quotes a format of any length;
    // such a line is dropped when memory runs out.
    if (length < kTextCapacity) {
        std::memcpy(line + p, text, length * sizeof(wchar_t));
        p += length;
        line[p++] = L'\r';
        line[p++] = L'\n';
    } else {
        try {
            longLine.assign(line, p);
            longLine.append(text, length);
            longLine += L"\r\n";
        } catch (const std::exception&) {
            return;
        }
        out = longLine.data();
        p = longLine.size();
    }
    SrwSharedGuard guard(&m_lock);
    // One piece per line: the same bytes as prefix, text and line end one by one.
    if (CMvLoggerBuffer* file = FindFileLocked(fileId)) file->Append(out, static_cast<DWORD>(p * sizeof(wchar_t)));
}

void CMvLogger::LogV(DWORD level, const wchar_t* format, va_list args) {
    // Higher numbers mean more detail. Level 0 passes at every setting, because no unsigned level
    // is below it.
    if (level > CurrentLevel()) return;
    DWORD saved = GetLastError();
    wchar_t text[kTextCapacity];
    FormatText(text, format, args);  // a text too long is cut at 4,095
    // Measured from the buffer, since FormatText answers -1 for a text that was cut but can still
    // be logged.
    size_t length = wcslen(text);
    if (length > 0) {
        wchar_t tag[32];
        LevelTag(level, true, tag);
        WriteLine(0, tag, text, length);
    }
    SetLastError(saved);
}

// Checks no level: a tagged line is written whatever the current level is, unless its text is
// empty.
void CMvLogger::LogTaggedV(const wchar_t* tag, const wchar_t* format, va_list args) {
    DWORD saved = GetLastError();
    wchar_t text[kTextCapacity];
    FormatText(text, format, args);
    size_t length = wcslen(text);
    if (length > 0) WriteLine(0, tag, text, length);
    SetLastError(saved);
}

void CMvLogger::LogToFileV(int fileId, const wchar_t* tag, const wchar_t* format, va_list args) {
    DWORD saved = GetLastError();
    wchar_t text[kTextCapacity];
    int n = FormatText(text, format, args);
    // An empty text still gives a line with its prefix here, unlike in LogV. When formatting
    // fails, the format string itself is logged in place of the text.
    if (n >= 0) {
        WriteLine(fileId, tag, text, static_cast<size_t>(n));
    } else {
        try {
            std::wstring error = kFormatError;
            if (format) error += format;
            error += L"\"";
            WriteLine(fileId, tag, error.data(), error.size());
        } catch (const std::exception&) {
        }
    }
    SetLastError(saved);
}

void CMvLogger::LogDataV(DWORD level, const void* data, DWORD count, const wchar_t* format, va_list args) {
    if (level > CurrentLevel()) return;
    DWORD saved = GetLastError();
    DWORD code = ERROR_SUCCESS;
    wchar_t tag[32];
    LevelTag(level, false, tag);
    wchar_t text[kTextCapacity];
    int n = FormatText(text, format, args);
    // Null data counts as zero bytes, so the line is written without a dump.
    if (!data) count = 0;
    wchar_t prefix[lineprefix::kCapacity];
    size_t p = lineprefix::Build(prefix, static_cast<DWORD>(m_dwPrefixFlags), tag, lineprefix::ReadClock(),
                                 m_dwProcessId, GetCurrentThreadId());
    bool noRoom = false;
    {
        SrwSharedGuard guard(&m_lock);
        CMvLoggerBuffer* file = FindFileLocked(0);
        if (!file) {
            code = ERROR_NOT_FOUND;
        } else if (n <= 0) {
            // Nothing is written: a prefix without its line end would run into the next line.
            code = ERROR_INVALID_PARAMETER;
        } else {
            // m_pHex is shared by all threads that dump, while m_lock held shared lets several of
            // them in at once; this lock keeps one line in the buffer until it is appended.
            CsGuard hex(m_csHex);
            size_t fixed = p + static_cast<size_t>(n) + 2;
            size_t need = 0;
            // need stays 0 when the line's size in bytes would overflow size_t. A prefix of 60, a
            // text of 10 and 16 bytes of data need 72 + 48 = 120 units.
            if (count <= (static_cast<size_t>(-1) / sizeof(wchar_t) - fixed) / 3) need = fixed + 3 * size_t(count);
            if (need && need > m_cchHex) {
                delete[] m_pHex;
                // Zeroed before the allocation, so that a failure does not leave a size that
                // belongs to no buffer. A buffer that is large enough is kept for later dumps.
                m_cchHex = 0;
                m_pHex = new (std::nothrow) wchar_t[need];
                if (m_pHex) m_cchHex = need;
            }
            if (need && m_pHex) {
                wchar_t* out = m_pHex;
                std::memcpy(out, prefix, p * sizeof(wchar_t));
                out += p;
                std::memcpy(out, text, static_cast<size_t>(n) * sizeof(wchar_t));
                out += n;
                out += hexdump::Append(out, m_cchHex - (out - m_pHex), static_cast<const BYTE*>(data), count);
                *out++ = L'\r';
                *out++ = L'\n';
                file->Append(m_pHex, static_cast<DWORD>((out - m_pHex) * sizeof(wchar_t)));
            } else {
                // Only noted here: WriteLine takes m_lock itself, and an SRW lock must not be
                // taken twice by one thread.
                noRoom = true;
            }
        }
    }
    if (noRoom) WriteLine(0, tag, text, static_cast<size_t>(n));  // the line without its dump
    // When no line could be written for want of a file or a text, the reason becomes the last
    // error; otherwise the caller's value is put back.
    SetLastError(code ? code : saved);
}

// Reads level and count without a lock, so the answer can be out of date as soon as it is given.
BOOL CMvLogger::IsLevelEnabled(DWORD level) {
    return (level <= CurrentLevel() && m_nFileCount > 0) ? TRUE : FALSE;
}

CMvLogger* CreateLoggerWithSettings(const LoggerSettings& s) {
    if (!s.root || s.keyPath.empty()) return nullptr;

    std::wstring folder;
    HANDLE token = nullptr;
    // If this fails, token stays null and the folder is looked up for the current user.
    OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token);
    OwnedHandle tokenHolder(token);
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, s.specialFolder, token, SHGFP_TYPE_CURRENT, path))) {
        folder = path;
        folder += L"\\" + s.companyFolder + L"\\" + s.productFolder + L"\\";
        // A path of MAX_PATH units or more is given up, and the log then goes to the current
        // directory.
        if (folder.size() >= MAX_PATH) folder.clear();
    }

    CMvLogger* logger = nullptr;
    try {
        logger = new CMvLogger(folder, s.defaultMaxFileSize);
        logger->Configure(s);
        return logger;
    } catch (valtlib::CValtException* e) {
        delete e;
    } catch (const std::exception&) {
    }
    // Reached only after an exception. logger is still null if the constructor threw; if Configure
    // threw, its destructor also stops a watch thread that was already started.
    delete logger;
    return nullptr;
}

// A null or empty name keeps the default module name of LoggerSettings. The try block is needed
// for the strings built outside the inner function's own one.
CMvLogger* CreateLogger(const wchar_t* moduleName) {
    try {
        LoggerSettings settings;
        if (moduleName && *moduleName) settings.moduleName = moduleName;
        return CreateLoggerWithSettings(settings);
    } catch (const std::exception&) {
        return nullptr;
    }
}
