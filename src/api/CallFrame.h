// The frame every initialisation-checking export runs in: counts itself in
// before it tests g_bInitialized, so KsCleanUp either sees it or it sees the
// flag clear and touches nothing.
#pragma once

#include "api/Globals.h"

class CallFrame {
public:
    CallFrame() {
        InterlockedIncrement(&g_nCallsInFlight);
        if (InterlockedCompareExchange(&g_bInitialized, 0, 0) == 0) {
            InterlockedDecrement(&g_nCallsInFlight);
            SetLastError(ERROR_DLL_INIT_FAILED);
            m_entered = false;
        }
    }
    ~CallFrame() {
        if (m_entered) InterlockedDecrement(&g_nCallsInFlight);
    }
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

    bool Entered() const { return m_entered; }

private:
    bool m_entered = true;
};

// BOOL result of an operation code; the last error carries the code.
inline BOOL ReportCode(DWORD code) {
    SetLastError(code);
    return code == ERROR_SUCCESS ? TRUE : FALSE;
}
