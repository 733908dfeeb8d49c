// The byte-stream layer under the service pipe: a connection with cancellable
// blocking reads and writes, its owner, and the named-pipe client end.
#pragma once

#include "common/OwnedHandle.h"
#include "pipe/valtlib.h"

#include <atomic>

class CConnectionOwner;

// Told by a read once it has been issued, before it waits: what the reader
// has to do besides reading then overlaps the wait instead of delaying the
// read the peer's next write meets.
class IReadIssued {
public:
    virtual void OnReadIssued() = 0;

protected:
    ~IReadIssued() = default;
};

class CConnection {
public:
    // Throws CValtException* (module "Connection"): 87 for a null owner.
    explicit CConnection(CConnectionOwner* owner);
    virtual ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Both throw CValtException* on failure; *size is in/out. issued (if
    // any) is told once the read is under way, also when it completes at once.
    virtual BOOL Read(void* buffer, DWORD* size, IReadIssued* issued = nullptr) = 0;
    virtual BOOL Write(const void* data, DWORD* size) = 0;
    virtual BOOL Flush() = 0;
    // Tells the owner, then deletes this object.
    virtual void Close();

    // Ends every blocking Read/Write, now and later, with ERROR_CANCELLED.
    void Cancel();
    bool IsCancelled() const { return m_bCancelled.load() != 0; }

    // Reads until size bytes are in; a failing Read propagates its exception.
    BOOL ReadAll(void* buffer, DWORD size, IReadIssued* issued = nullptr);
    void WriteAll(const void* data, DWORD size);

protected:
    OwnedHandle m_hCancel;
    // Mirrors m_hCancel so the hot paths test it without a kernel call.
    std::atomic<LONG> m_bCancelled{0};
    CConnectionOwner* m_pOwner;
};

class CConnectionOwner {
public:
    virtual ~CConnectionOwner() = default;
    // The connection is closing; called from its Close() just before it deletes itself.
    virtual void Close(CConnection* connection) = 0;
};

class CPipeConnection : public CConnection {
public:
    // Takes ownership of pipe once construction has succeeded; throws
    // CValtException* (module "PipeConnection") otherwise and leaves pipe to the caller.
    CPipeConnection(CConnectionOwner* owner, HANDLE pipe);
    ~CPipeConnection() override;

    BOOL Read(void* buffer, DWORD* size, IReadIssued* issued = nullptr) override;
    BOOL Write(const void* data, DWORD* size) override;
    BOOL Flush() override;
    void Close() override;

private:
    [[noreturn]] void ThrowCancelled(OVERLAPPED* ov, unsigned line);

    OwnedHandle m_hPipe;
    OwnedHandle m_hReadEvent;
    OVERLAPPED m_ovRead;
    OwnedHandle m_hWriteEvent;
    OVERLAPPED m_ovWrite;
};

// A connection owner that opens the service's named pipes.
class CPipeClient : public CConnectionOwner {
public:
    // "\\.\pipe\" + name [+ ":" + session id]. Throws CValtException*
    // (module "PipeClient"); ERROR_FILE_NOT_FOUND at once when no instance
    // exists and waitMs is 0. A pipe that is not owned by LocalSystem or
    // the Administrators group is closed again before a byte passes, with
    // ERROR_INVALID_OWNER (its owner in RefusedOwner()).
    CPipeConnection* OpenPipe(const wchar_t* name, BOOL appendSessionId, SECURITY_ATTRIBUTES* securityAttributes,
                              DWORD waitMs);

    // The full name OpenPipe would open; throws like OpenPipe.
    static std::wstring FullPipeName(const wchar_t* name, BOOL appendSessionId);

    // The owner (SID text, or "none") of the last pipe OpenPipe refused.
    const std::wstring& RefusedOwner() const { return m_refusedOwner; }

private:
    std::wstring m_refusedOwner;
};
