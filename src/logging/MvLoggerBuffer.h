// One log file: opened lazily, header on every file it creates, rotated into
// numbered predecessors, closed when idle; in queued mode written by its own
// worker thread.
#pragma once

#include "pipe/TransferBuffer.h"

#include <string>

class CMvLoggerBuffer : public CTransferBuffer {
public:
    static const DWORD kIdleCloseMs = 2000;
    static const int kMaxRotated = 10;
    // A file that could not be moved away at its limit is tried again once
    // it grew by this much.
    static const DWORD kRotateRetryBytes = 65536;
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
    // Written at once: 0 once all of it is in the file, else the error of
    // the write that failed, and none of it is in the file.
    DWORD Append(const void* data, DWORD size);
    // Closes the handle when nothing was written for more than kIdleCloseMs.
    void CloseIfIdle();

    const std::wstring& FileName() const { return m_strFileName; }
    // The descriptor every file of this object is created with (null: default).
    PSECURITY_DESCRIPTOR SecurityDescriptor() const { return m_sa.lpSecurityDescriptor; }

private:
    // 0, or the error that kept the piece out of the file.
    DWORD WriteToFile(const void* data, DWORD size);
    // Queued pieces that need no size check wait here for one write. Under m_csFile.
    bool Batch(const void* data, DWORD size);
    void FlushBatch();
    BOOL CheckSizeAndRotate();
    int RenumberRotatedFiles();
    // All of it, or none: a write that fails part-way is cut off the file
    // again, so the file holds whole pieces only. 0 or the write's error.
    DWORD WriteAll(const void* data, DWORD size);
    // Moves to the end and notes the file's size there.
    bool SeekEnd();
    // The file has grown past its limit: the next piece rotates it first.
    bool OverLimit() const { return m_cbFileEnd > m_cbRotateAt; }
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
    // The file's size: where its end was last found, plus what was written
    // and batched since. Checked by bytes, not by pieces, so a file of big
    // pieces (dump blocks) rotates as soon as it passes its limit.
    ULONGLONG m_cbFileEnd = 0;
    // The size past which the next rotation is tried: the limit, or more
    // after a move that failed.
    ULONGLONG m_cbRotateAt;
    std::wstring m_strHeader;
    std::string m_batch;
    BOOL m_bRefused = FALSE;  // the file on disk was not ours: nothing is written
    CriticalSection m_csFile;
};
