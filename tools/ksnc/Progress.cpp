/*
 * Draws a one-line transfer status from a thread of its own, so the code that moves data only has
 * to update two counters. Start makes the stop event and the thread; Run samples the counters,
 * works out the rate and redraws until the event is set; the destructor sets it and waits for the
 * thread.
 */
#include "Progress.h"

#include <cstdio>

namespace {

const DWORD kUpdateMs = 500;
// Short transfers end before anyone would read a progress line.
const DWORD kQuietMs = 1000;

// Swapping 0 for 0 changes nothing but returns the value in one atomic step, which a plain 64-bit
// read does not promise in a 32-bit process.
LONGLONG Read(const volatile LONGLONG* counter) {
    return InterlockedCompareExchange64(const_cast<volatile LONGLONG*>(counter), 0, 0);
}

// "812 B", "64.0 KiB", "12.3 MiB", "1.50 GiB".
void FormatBytes(char* out, size_t size, double bytes) {
    if (bytes < 1024) {
        std::snprintf(out, size, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(out, size, "%.1f KiB", bytes / 1024);
    } else if (bytes < 1024.0 * 1024 * 1024) {
        std::snprintf(out, size, "%.1f MiB", bytes / (1024.0 * 1024));
    } else {
        std::snprintf(out, size, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    }
}

}  // namespace

bool Progress::StderrIsTerminal() {
    DWORD mode = 0;
    // The call fails for a handle that is not a console, and that failure is the answer.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

Progress::Progress(const volatile LONGLONG* sent, const volatile LONGLONG* received)
    : m_sent(sent), m_received(received) {}

Progress::~Progress() {
    if (m_hThread) {
        SetEvent(m_hStop);
        // The thread uses this object and the event, so both must outlast it.
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
    }
    if (m_hStop) CloseHandle(m_hStop);
}

bool Progress::Start() {
    m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hStop == nullptr) return false;
    m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
    return m_hThread != nullptr;
}

DWORD WINAPI Progress::ThreadProc(void* self) {
    static_cast<Progress*>(self)->Run();
    return 0;
}

void Progress::Run() {
    const DWORD start = GetTickCount();
    DWORD lastTick = start;
    LONGLONG lastBytes = 0;
    LONGLONG rate = 0;
    bool stopping = false;
    while (!stopping) {
        // The wait is both the timer and the stop signal: a stop wakes it at once, and the pass
        // still runs to its end for final figures.
        stopping = WaitForSingleObject(m_hStop, kUpdateMs) != WAIT_TIMEOUT;
        const DWORD now = GetTickCount();
        const LONGLONG bytes = Read(m_sent) + Read(m_received);
        // Bytes per second since the last sample: 1048576 bytes in 500 ms give 2097152. With no
        // tick passed the old rate stays, which avoids dividing by zero.
        if (now != lastTick) rate = (bytes - lastBytes) * 1000 / static_cast<LONGLONG>(now - lastTick);
        lastTick = now;
        lastBytes = bytes;
        // A transfer that ends in its first second shows nothing at all.
        if (now - start >= kQuietMs || (stopping && m_lastLength > 0)) Show(now - start, rate);
    }
    if (m_lastLength > 0) std::fputs("\n", stderr);
}

void Progress::Show(DWORD elapsedMs, LONGLONG rate) {
    char sent[32], received[32], speed[32];
    FormatBytes(sent, sizeof sent, static_cast<double>(Read(m_sent)));
    FormatBytes(received, sizeof received, static_cast<double>(Read(m_received)));
    FormatBytes(speed, sizeof speed, static_cast<double>(rate));
    // 3725 seconds are shown as 1:02:05.
    const DWORD seconds = elapsedMs / 1000;
    char line[160];
    int n = std::snprintf(line, sizeof line, "ksnc: sent %s, received %s, %s/s, %lu:%02lu:%02lu", sent, received, speed,
                          seconds / 3600, seconds / 60 % 60, seconds % 60);
    if (n < 0) return;
    // Blanks cover what is left of a longer previous line.
    const int pad = m_lastLength > n ? m_lastLength - n : 0;
    std::fprintf(stderr, "\r%s%*s", line, pad, "");
    std::fflush(stderr);
    m_lastLength = n;
}
