// One log file: opened lazily, header on every file it creates, rotated into
// numbered predecessors, closed when idle; in queued mode written by its own
// worker thread.
#pragma once

#include "pipe/TransferBuffer.h"

#include <string>

class CMvLoggerBuffer : public CTransferBuffer {
public:
    static const DWORD kIdleCloseMs = 2000;
    static const DWORD kSizeCheckInterval = 5000;  // pieces between size checks
    static const int kMaxRotated = 10;
    // The writer lingers this long after emptying its queue, so a steady
    // stream of lines costs the loggers' threads no wake-up signals.
    static const DWORD kWriterLingerMs = 2;
    // Lines taken from the queue in one go are written with one WriteFile up to this size.
    static const size_t kBatchBytes = 65536;
    // Room for a burst of lines before they wait in the record list.
    static const DWORD kRingBytes = 256 * 1024;

    // baseName: full path without extension; its folder holds the rotated files.
    // Throws valtlib::CValtException* when the worker cannot be started.
    CMvLoggerBuffer(const std::wstring& baseName, const wchar_t* sddl, DWORD maxSize, BOOL queued,
                    const std::wstring& header);
    ~CMvLoggerBuffer() override;

    BOOL OnBuffer(const void* data, DWORD size, BOOL isLast) override;

    // One piece of UTF-16 text (size in bytes); queued, or written at once.
    void Append(const void* data, DWORD size);
    // Closes the handle when nothing was written for more than kIdleCloseMs.
    void CloseIfIdle();

    const std::wstring& FileName() const { return m_strFileName; }
    // The descriptor every file of this object is created with (null: default).
    PSECURITY_DESCRIPTOR SecurityDescriptor() const { return m_sa.lpSecurityDescriptor; }

private:
    BOOL WriteToFile(const void* data, DWORD size);
    // Queued pieces that need no size check wait here for one write. Under m_csFile.
    bool Batch(const void* data, DWORD size);
    void FlushBatch();
    BOOL CheckSizeAndRotate();
    int RenumberRotatedFiles();
    void WriteAll(const void* data, DWORD size);
    // OPEN_ALWAYS; notes in m_bHeaderPending whether the file was created.
    bool OpenCurrentFile();
    void CloseFile();
    std::wstring RotatedName(int number) const;

    BOOL m_bHeaderPending = TRUE;
    std::wstring m_strFolder;  // folder of the base name, with its backslash
    std::wstring m_strBaseName;
    std::wstring m_strFileName;
    DWORD m_dwMaxSize;
    int m_nRotation = 0;
    OwnedHandle m_hFile;  // invalid while the file is closed
    SECURITY_ATTRIBUTES m_sa;
    BOOL m_bQueued;
    DWORD m_dwLastWrite;
    DWORD m_nWrites = 0;
    std::wstring m_strHeader;
    std::string m_batch;
    CriticalSection m_csFile;
};
