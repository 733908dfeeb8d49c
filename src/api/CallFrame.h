// The frame every initialisation-checking export runs in: counts itself in
// before it tests g_bInitialized, so KsCleanUp either sees it or it sees the
// flag clear and touches nothing.
#pragma once

#include "api/Globals.h"

class CallFrame {
public:
    CallFrame() {
        // Once KsCleanUp has cleared the flag, a call is refused before it is
        // counted: host threads that keep calling then never hold up its wait
        // for the calls that did get in.
        // The first test is a plain read: it only spares refused callers the
        // count; the interlocked one after the count decides.
        if (g_bInitialized != 0) {
            ++g_nCallsInFlight;
            if (Initialized()) return;
            Leave();
        }
        SetLastError(ERROR_DLL_INIT_FAILED);
        m_entered = false;
    }
    ~CallFrame() {
        if (m_entered) Leave();
    }
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

    bool Entered() const { return m_entered; }

private:
    static bool Initialized() { return g_bInitialized.load() != 0; }
    // The last call to leave while KsCleanUp waits wakes it; the flag is read
    // after the count, so a wait that began before is never missed.
    static void Leave() {
        if (--g_nCallsInFlight <= 1 && !Initialized() && g_hCallsLeft) SetEvent(g_hCallsLeft);
    }

    bool m_entered = true;
};

// BOOL result of an operation code; the last error carries the code.
inline BOOL ReportCode(DWORD code) {
    SetLastError(code);
    return code == ERROR_SUCCESS ? TRUE : FALSE;
}
