// Progress of a transfer on standard error for a person at a terminal: bytes
// each way, the rate and the time since the start, rewritten in place twice
// a second once the transfer has run for a second.
#pragma once

#include <windows.h>

class Progress {
public:
    // Standard error is a console (not a file, a pipe or the NUL device).
    static bool StderrIsTerminal();

    // The counters are read, not owned; they must outlive the object.
    Progress(const volatile LONGLONG* sent, const volatile LONGLONG* received);
    // Stops the updates and ends the line, so what follows starts on its own.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool Start();

private:
    static DWORD WINAPI ThreadProc(void* self);
    void Run();
    void Show(DWORD elapsedMs, LONGLONG rate);

    const volatile LONGLONG* m_sent;
    const volatile LONGLONG* m_received;
    HANDLE m_hStop = nullptr;
    HANDLE m_hThread = nullptr;
    int m_lastLength = 0;  // characters of the line on screen, 0 when none
};
