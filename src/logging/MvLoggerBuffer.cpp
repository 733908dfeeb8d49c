#include "logging/MvLoggerBuffer.h"

#include "logging/LogFolderTrust.h"

#include <sddl.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <utility>
#include <vector>

CMvLoggerBuffer::CMvLoggerBuffer(const std::wstring& baseName, const wchar_t* sddl, DWORD maxSize, BOOL queued,
                                 const std::wstring& header)
    // Unqueued pieces are written on the caller's thread: no worker for them.
    : CTransferBuffer(queued ? kRingBytes : kNoWorker),
      m_strBaseName(baseName),
      m_strFileName(baseName + L".txt"),
      m_dwMaxSize(maxSize),
      m_bQueued(queued),
      m_cbRotateAt(maxSize),
      m_strHeader(header) {
    m_batch.reserve(kBatchBytes + 8192);
    size_t slash = baseName.find_last_of(L"\\/");
    if (slash != std::wstring::npos) m_strFolder = baseName.substr(0, slash + 1);

    m_sa.nLength = sizeof(m_sa);
    m_sa.bInheritHandle = FALSE;
    m_sa.lpSecurityDescriptor = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (sddl && *sddl && ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
        m_sa.lpSecurityDescriptor = sd;

    m_nRotation = RenumberRotatedFiles();
    m_dwLastWrite = GetTickCount();
    SetIdleLinger(kWriterLingerMs);
}

CMvLoggerBuffer::~CMvLoggerBuffer() {
    // Everything queued reaches the file before it is closed.
    Stop(FALSE);
    {
        CsGuard guard(m_csFile);
        FlushBatch();
        CloseFile();
    }
    if (m_sa.lpSecurityDescriptor) LocalFree(m_sa.lpSecurityDescriptor);
    m_sa.lpSecurityDescriptor = nullptr;
}

BOOL CMvLoggerBuffer::OnBuffer(const void* data, DWORD size, BOOL isLast) {
    CsGuard guard(m_csFile);
    if (!Batch(data, size)) {
        FlushBatch();  // keeps the order: batched pieces go first
        WriteToFile(data, size);
    }
    if (isLast || m_batch.size() >= kBatchBytes) FlushBatch();
    return TRUE;
}

bool CMvLoggerBuffer::Batch(const void* data, DWORD size) {
    // Only a piece that WriteToFile would simply append: file open, not past
    // its limit, no header waiting.
    if (!m_hFile.valid() || OverLimit() || m_bHeaderPending) return false;
    try {
        m_batch.append(static_cast<const char*>(data), size);
    } catch (const std::exception&) {
        return false;
    }
    m_cbFileEnd += size;
    return true;
}

void CMvLoggerBuffer::FlushBatch() {
    if (m_batch.empty()) return;
    if (m_hFile.valid() && SeekEnd()) WriteAll(m_batch.data(), static_cast<DWORD>(m_batch.size()));
    m_batch.clear();
}

DWORD CMvLoggerBuffer::Append(const void* data, DWORD size) {
    if (!data || size == 0) return ERROR_SUCCESS;
    if (m_bQueued) {
        Put(data, size, 0);  // a refused piece is dropped
        return ERROR_SUCCESS;
    }
    return WriteToFile(data, size);
}

void CMvLoggerBuffer::CloseIfIdle() {
    CsGuard guard(m_csFile);
    if (m_hFile.valid() && GetTickCount() - m_dwLastWrite > kIdleCloseMs) {
        FlushBatch();
        CloseFile();
    }
}

void CMvLoggerBuffer::CloseFile() { m_hFile.reset(); }

bool CMvLoggerBuffer::OpenCurrentFile() {
    if (m_bRefused) return false;
    // A link is opened as itself, not followed, so that the check below sees it.
    HANDLE h = CreateFileW(m_strFileName.c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, &m_sa,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // OPEN_ALWAYS tells in one step whether the file was there already.
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    OwnedHandle file(h);
    std::wstring reason;
    if (existed && !logtrust::IsTrusted(file.get(), false, &reason)) {
        // Planted before us: never written through, for the object's life.
        m_bRefused = TRUE;
        OutputDebugStringW((L"CMvLoggerBuffer: The log file " + m_strFileName + L" is not used: " + reason + L"\r\n").c_str());
        return false;
    }
    m_bHeaderPending = existed ? FALSE : TRUE;
    m_hFile = std::move(file);
    return true;
}

DWORD CMvLoggerBuffer::WriteToFile(const void* data, DWORD size) {
    CsGuard guard(m_csFile);
    if (!m_hFile.valid() && !OpenCurrentFile()) return GetLastError() ? GetLastError() : ERROR_OPEN_FAILED;
    if (!SeekEnd() || (OverLimit() && !CheckSizeAndRotate())) return GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
    // The file lock stays held from header to piece, so an idle close
    // cannot fall between them.
    if (m_bHeaderPending) {
        DWORD code = WriteAll(m_strHeader.data(), static_cast<DWORD>(m_strHeader.size() * sizeof(wchar_t)));
        if (code != ERROR_SUCCESS) return code;  // the header is still due
        m_bHeaderPending = FALSE;
    }
    return WriteAll(data, size);
}

bool CMvLoggerBuffer::SeekEnd() {
    LARGE_INTEGER zero = {}, end = {};
    if (!m_hFile.valid() || !SetFilePointerEx(m_hFile.get(), zero, &end, FILE_END)) return false;
    m_cbFileEnd = static_cast<ULONGLONG>(end.QuadPart);
    return true;
}

DWORD CMvLoggerBuffer::WriteAll(const void* data, DWORD size) {
    CsGuard guard(m_csFile);
    if (!m_hFile.valid()) return ERROR_INVALID_HANDLE;
    const BYTE* p = static_cast<const BYTE*>(data);
    DWORD code = ERROR_SUCCESS;
    DWORD done = 0;
    while (done < size) {
        DWORD written = 0;
        if (!WriteFile(m_hFile.get(), p + done, size - done, &written, nullptr)) {
            code = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
            break;
        }
        // Nothing taken and no error: a full disk, as the next try would say.
        if (written == 0) {
            code = ERROR_DISK_FULL;
            break;
        }
        done += written;
    }
    m_dwLastWrite = GetTickCount();
    if (code == ERROR_SUCCESS) {
        m_cbFileEnd += size;
        return ERROR_SUCCESS;
    }
    // What went in of it is taken out again: no piece is cut in two.
    if (done != 0) {
        LARGE_INTEGER back;
        back.QuadPart = static_cast<LONGLONG>(m_cbFileEnd);
        if (SetFilePointerEx(m_hFile.get(), back, nullptr, FILE_BEGIN)) SetEndOfFile(m_hFile.get());
    }
    return code;
}

std::wstring CMvLoggerBuffer::RotatedName(int number) const {
    wchar_t suffix[32];
    _snwprintf(suffix, 31, L"(%02d).txt", number);
    suffix[31] = 0;
    return m_strBaseName + suffix;
}

BOOL CMvLoggerBuffer::CheckSizeAndRotate() {
    LARGE_INTEGER size = {};
    if (m_hFile.valid()) {
        if (!GetFileSizeEx(m_hFile.get(), &size)) return TRUE;
    } else {
        WIN32_FILE_ATTRIBUTE_DATA attr;
        if (!GetFileAttributesExW(m_strFileName.c_str(), GetFileExInfoStandard, &attr)) return TRUE;
        size.LowPart = attr.nFileSizeLow;
        size.HighPart = static_cast<LONG>(attr.nFileSizeHigh);
    }
    if (size.QuadPart == 0 || size.QuadPart <= static_cast<LONGLONG>(m_dwMaxSize)) return TRUE;

    CloseFile();
    m_cbFileEnd = 0;
    m_cbRotateAt = m_dwMaxSize;
    if (m_nRotation >= kMaxRotated) m_nRotation = RenumberRotatedFiles();
    ++m_nRotation;
    if (!MoveFileW(m_strFileName.c_str(), RotatedName(m_nRotation).c_str())) {
        DWORD code = GetLastError();
        --m_nRotation;
        // Someone else made that number: count again from what is on disk.
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) m_nRotation = RenumberRotatedFiles();
        // The content was not moved away: keep it, append, and try again
        // once another limit's worth was written, rather than creating the
        // file anew over it (or trying the move again before every piece).
        if (!OpenCurrentFile() || !SeekEnd()) return FALSE;
        m_cbRotateAt = m_cbFileEnd + kRotateRetryBytes;
        return TRUE;
    }
    // The old file is gone; OPEN_ALWAYS still never truncates a file that
    // another program created in the meantime.
    if (!OpenCurrentFile()) return FALSE;
    return SeekEnd() ? TRUE : FALSE;
}

int CMvLoggerBuffer::RenumberRotatedFiles() {
    // Only base + "(" digits ").txt" counts; ordered by number, oldest first.
    std::wstring pattern = m_strBaseName + L"(*).txt";
    size_t baseLen = m_strBaseName.size() - m_strFolder.size();
    std::vector<std::pair<unsigned long, std::wstring>> found;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            // Only regular files are renamed or deleted: never what a link points to.
            if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
            std::wstring name = fd.cFileName;
            if (name.size() < baseLen + 7) continue;  // "(N).txt"
            std::wstring middle = name.substr(baseLen + 1, name.size() - baseLen - 6);
            if (name[baseLen] != L'(' || middle.empty() ||
                !std::all_of(middle.begin(), middle.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
                continue;
            found.emplace_back(std::wcstoul(middle.c_str(), nullptr, 10), name);
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    std::sort(found.begin(), found.end());

    size_t first = 0;
    while (found.size() - first > static_cast<size_t>(kMaxRotated - 1)) {
        DeleteFileW((m_strFolder + found[first].second).c_str());
        ++first;
    }
    int number = 0;
    for (size_t i = first; i < found.size(); ++i) {
        ++number;
        std::wstring from = m_strFolder + found[i].second;
        std::wstring to = RotatedName(number);
        if (_wcsicmp(from.c_str(), to.c_str()) != 0) MoveFileW(from.c_str(), to.c_str());
    }
    return number;
}
