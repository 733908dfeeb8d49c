/*
 * Runs the session service as a child process and talks to it over two anonymous pipes, commands
 * going to its stdin and answers coming from its stdout and stderr. A reader thread splits the
 * output into lines and queues them, and Start and Command take them off the queue under a
 * timeout. The lock guards the queue, the full output text and the end mark. Every way of ending
 * leads through CloseAll, which leaves the object ready for another Start.
 */
#include "helpers/SessionServiceProcess.h"

#include "helpers/TestEnv.h"

#include <chrono>

SessionServiceProcess::~SessionServiceProcess() { Kill(); }

bool SessionServiceProcess::Start(const std::vector<std::wstring>& args, DWORD timeoutMs) {
    // Ends an earlier child and joins its reader first; assigning a new thread to m_reader while
    // it is still joinable would terminate the program.
    Kill();
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE childStdinRead = nullptr, childStdoutWrite = nullptr;
    if (!CreatePipe(&childStdinRead, &m_stdinWrite, &sa, 0)) return false;
    if (!CreatePipe(&m_stdoutRead, &childStdoutWrite, &sa, 0)) return false;
    // The child inherits every inheritable handle. If it also held the parent's end of its stdin,
    // closing that pipe here would not show it an end of input.
    SetHandleInformation(m_stdinWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(m_stdoutRead, HANDLE_FLAG_INHERIT, 0);

    std::wstring exe = testenv::BinaryDir() + L"\\bin\\sessionsvc.exe";
    std::wstring cmd = L"\"" + exe + L"\"";
    for (const std::wstring& a : args) cmd += L" \"" + a + L"\"";
    // Serve this test process only (other test processes may run libraries too).
    cmd += L" --client-pid " + std::to_wstring(GetCurrentProcessId());
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childStdinRead;
    si.hStdOutput = childStdoutWrite;
    si.hStdError = childStdoutWrite;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets a modifiable, terminated copy.
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(childStdinRead);
    // While the parent keeps this write end open, the reader's ReadFile would not fail after the
    // child ends, and joining the reader would hang.
    CloseHandle(childStdoutWrite);
    if (!ok) {
        CloseAll();
        return false;
    }
    CloseHandle(pi.hThread);
    m_process = pi.hProcess;
    m_pid = pi.dwProcessId;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
        m_all.clear();
        m_eof = false;
    }
    m_reader = std::thread([this] { ReaderLoop(); });
    std::string first;
    // A false answer here leaves the child in place, with its output still readable, until Kill,
    // Quit or the destructor.
    return NextLine(&first, timeoutMs) && first == "ready";
}

void SessionServiceProcess::ReaderLoop() {
    // Holds a line that has not ended yet, as reads cut the stream anywhere: "ok\r\ner" queues
    // "ok" and keeps "er" for the next read.
    std::string pending;
    char buf[512];
    DWORD got = 0;
    while (ReadFile(m_stdoutRead, buf, sizeof(buf), &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_all.append(buf, got);
        pending.append(buf, got);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string l = pending.substr(0, nl);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            m_lines.push_back(l);
            pending.erase(0, nl + 1);
        }
        m_cv.notify_all();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Wakes a waiting NextLine at once instead of letting it run into its timeout. Text without a
    // final newline is found in m_all only.
    m_eof = true;
    m_cv.notify_all();
}

bool SessionServiceProcess::NextLine(std::string* line, DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_lines.empty() || m_eof; }))
        return false;
    // Lines queued before the end are still handed out; only an empty queue after the end fails.
    if (m_lines.empty()) return false;
    *line = m_lines.front();
    m_lines.pop_front();
    return true;
}

bool SessionServiceProcess::Command(const std::string& line, std::string* answer, DWORD timeoutMs) {
    if (!m_stdinWrite) return false;
    std::string text = line + "\n";
    DWORD written = 0;
    if (!WriteFile(m_stdinWrite, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return false;
    std::string reply;
    // Answers are matched to commands by order alone, so one command has to finish before the next
    // is sent.
    if (!NextLine(&reply, timeoutMs)) return false;
    if (answer) *answer = reply;
    return reply.compare(0, 2, "ok") == 0;
}

bool SessionServiceProcess::Running() const {
    return m_process && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT;
}

std::string SessionServiceProcess::Output() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_all;
}

void SessionServiceProcess::Kill() {
    if (m_process) {
        // Only ever the process this object started, by its own handle.
        TerminateProcess(m_process, 9);
        // TerminateProcess only starts the ending; the wait makes sure the child has let go of its
        // pipe ends before CloseAll joins the reader.
        WaitForSingleObject(m_process, 10000);
    }
    CloseAll();
}

void SessionServiceProcess::Quit() {
    // Whether or not the child quits in time, Kill follows to release the handles and the thread.
    if (m_process && Command("quit")) WaitForSingleObject(m_process, 5000);
    Kill();
}

void SessionServiceProcess::CloseAll() {
    if (m_stdinWrite) CloseHandle(m_stdinWrite);
    m_stdinWrite = nullptr;
    // The child is gone, so its end of stdout is closed and the reader sees the end.
    if (m_reader.joinable()) m_reader.join();
    // Closed only after the join, because the reader uses this handle until it returns.
    if (m_stdoutRead) CloseHandle(m_stdoutRead);
    m_stdoutRead = nullptr;
    if (m_process) CloseHandle(m_process);
    m_process = nullptr;
    m_pid = 0;
}
