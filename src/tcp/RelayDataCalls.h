// The data calls a transit relay moves bytes with, handed to it by its owner
// so that tcp/ needs nothing from the exports above it. Each behaves as the
// export of the same name: TRUE, or FALSE with the reason in the last error.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"

class IRelayDataCalls {
public:
    virtual BOOL ReadData(KSHANDLE handle, void* buffer, DWORD* count, DWORD timeoutMs) = 0;
    virtual BOOL WriteData(KSHANDLE handle, const void* buffer, DWORD* count) = 0;
    virtual void CloseConnection(KSHANDLE handle) = 0;

protected:
    ~IRelayDataCalls() = default;
};
