// A record queue drained by its own worker thread into OnBuffer.
#pragma once

#include "pipe/valtlib.h"

class CTransferBuffer {
public:
    // Throws valtlib::CValtException* (module "TransferBuffer") on failure.
    CTransferBuffer();
    virtual ~CTransferBuffer();
    CTransferBuffer(const CTransferBuffer&) = delete;
    CTransferBuffer& operator=(const CTransferBuffer&) = delete;

    // Runs on the worker thread; data stays valid only during the call.
    virtual BOOL OnBuffer(const void* data, DWORD size, BOOL isLast);
    // Queues a copy; 0 once Stop(TRUE) has begun.
    virtual BOOL Put(const void* data, DWORD size, DWORD flags);

    // discard: drop what is queued and refuse more; otherwise drain first.
    // Either way the worker ends before Stop returns.
    void Stop(BOOL discard);

private:
    struct Impl;
    Impl* m_impl;
};
