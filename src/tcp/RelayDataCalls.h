// The data calls a transit relay moves bytes with, handed to it by its owner
// so that tcp/ needs nothing from the exports above it. Each behaves as the
// export of the same name: TRUE, or FALSE with the reason in the last error.
//
// A handle whose reads and writes the completion port carries (a plain TCP
// connection) also takes them as overlapped calls that complete on a port
// worker, so a relay direction between two such handles holds no thread.
// A tunnel says when it has data instead, and its reads after that take
// what is queued without a wait. The default says neither.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"

// The end of one overlapped read or write, on a port worker.
class IRelayIoDone {
public:
    // code as the export of the same call gives it: 0 with bytes moved
    // (a read that met the end gives ERROR_NOT_READY).
    virtual void OnRelayIoDone(DWORD code, DWORD bytes) = 0;

protected:
    ~IRelayIoDone() = default;
};

class IRelayDataCalls {
public:
    virtual BOOL ReadData(KSHANDLE handle, void* buffer, DWORD* count, DWORD timeoutMs) = 0;
    virtual BOOL WriteData(KSHANDLE handle, const void* buffer, DWORD* count) = 0;
    virtual void CloseConnection(KSHANDLE handle) = 0;

    // Whether BeginRead and BeginWrite work on handle.
    virtual bool CarriedByPort(KSHANDLE handle) {
        (void)handle;
        return false;
    }
    // One overlapped read or write (a handle takes one of each at a time).
    // 0: issued, and done runs exactly once; otherwise the code (as the
    // export gives it) and done never runs. buffer stays the caller's until then.
    virtual DWORD BeginRead(KSHANDLE handle, void* buffer, DWORD count, IRelayIoDone* done) {
        (void)handle, (void)buffer, (void)count, (void)done;
        return ERROR_NOT_SUPPORTED;
    }
    virtual DWORD BeginWrite(KSHANDLE handle, const void* buffer, DWORD count, IRelayIoDone* done) {
        (void)handle, (void)buffer, (void)count, (void)done;
        return ERROR_NOT_SUPPORTED;
    }
    // Whether WhenReadable works on handle (a tunnel): its data is queued in
    // the library, so a read without a wait after it takes what came.
    virtual bool SignalsReadable(KSHANDLE handle) {
        (void)handle;
        return false;
    }
    // done runs once on a port worker (code 0, bytes 0) when handle has data
    // to read or has ended, at once when it has. 0, or the code (done never runs).
    virtual DWORD WhenReadable(KSHANDLE handle, IRelayIoDone* done) {
        (void)handle, (void)done;
        return ERROR_NOT_SUPPORTED;
    }
    // Takes back what handle has out for the relay (a read, a write, a
    // WhenReadable): it completes soon, with what it moved before or with a failure.
    virtual void CancelIo(KSHANDLE handle) { (void)handle; }

protected:
    ~IRelayDataCalls() = default;
};
