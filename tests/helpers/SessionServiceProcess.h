// The stand-in session service (sessionsvc.exe) run as a separate process:
// started with CreateProcessW, driven through its stdin, ended by its handle.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SessionServiceProcess {
public:
    SessionServiceProcess() = default;
    ~SessionServiceProcess();
    SessionServiceProcess(const SessionServiceProcess&) = delete;
    SessionServiceProcess& operator=(const SessionServiceProcess&) = delete;

    // Arguments as for sessionsvc.exe; true once it printed "ready". Without
    // --pipe it serves the real session pipe: only tests holding the
    // session_pipe lock may do that, since under Wine a second stand-in on
    // the name is not refused but shares the pipe with the first.
    bool Start(const std::vector<std::wstring>& args, DWORD timeoutMs = 10000);
    // Sends one command line; answer is its "ok ..." / "error ..." line.
    bool Command(const std::string& line, std::string* answer = nullptr, DWORD timeoutMs = 5000);
    // Ends the process at once (as a crash would) and waits for it.
    void Kill();
    // Asks it to quit and waits; kills it if it does not.
    void Quit();
    bool Running() const;
    DWORD ProcessId() const { return m_pid; }
    // Everything it printed so far, for failure messages.
    std::string Output();

private:
    bool NextLine(std::string* line, DWORD timeoutMs);
    void ReaderLoop();
    void CloseAll();

    HANDLE m_process = nullptr;
    DWORD m_pid = 0;
    HANDLE m_stdinWrite = nullptr;
    HANDLE m_stdoutRead = nullptr;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::string> m_lines;
    std::string m_all;
    bool m_eof = false;
};
