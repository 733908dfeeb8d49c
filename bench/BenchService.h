// The stand-in session service (sessionsvc.exe beside the benchmark) in a
// process of its own, and plain loopback sockets, shared by the benchmarks.
#pragma once

#include "BenchClock.h"

#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Owns the child process and the parent's ends of its two pipes, so copying is deleted: two owners
// would close the same handles twice. Start comes first. Command then writes one line and reads
// one line, and since answers are matched to commands by order alone, calls must not overlap.
class ServiceProcess {
public:
    ServiceProcess() = default;
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess() {
        // Closing stdout before the wait means a child stuck writing to a full pipe gets an error
        // instead of using up the 5 seconds. After that the process is ended with exit code 9.
        if (m_stdin) {
            DWORD w;
            WriteFile(m_stdin, "quit\n", 5, &w, nullptr);
            CloseHandle(m_stdin);
        }
        if (m_stdout) CloseHandle(m_stdout);
        if (m_pi.hProcess) {
            if (WaitForSingleObject(m_pi.hProcess, 5000) != WAIT_OBJECT_0) TerminateProcess(m_pi.hProcess, 9);
            CloseHandle(m_pi.hProcess);
            CloseHandle(m_pi.hThread);
        }
    }
    // args as for sessionsvc.exe; true once it said "ready".
    bool Start(const std::wstring& args) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring exe = self;
        exe = exe.substr(0, exe.find_last_of(L'\\') + 1) + L"sessionsvc.exe";
        // Both pipes are created inheritable, then the parent's own ends are taken out of
        // inheritance. Otherwise the child would hold a write handle to its own stdin and never
        // see it end.
        SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
        HANDLE inRead = nullptr, outWrite = nullptr;
        if (!CreatePipe(&inRead, &m_stdin, &sa, 0) || !CreatePipe(&m_stdout, &outWrite, &sa, 0)) return false;
        SetHandleInformation(m_stdin, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(m_stdout, HANDLE_FLAG_INHERIT, 0);
        std::wstring cmd = L"\"" + exe + L"\" " + args;
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = inRead;
        si.hStdOutput = outWrite;
        si.hStdError = outWrite;
        // CreateProcessW may write into its command line, so it gets a mutable, zero-terminated
        // copy.
        std::vector<wchar_t> line(cmd.begin(), cmd.end());
        line.push_back(0);
        BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &m_pi);
        // While the parent still held outWrite, the pipe would stay open after the child's death
        // and NextLine would wait forever.
        CloseHandle(inRead);
        CloseHandle(outWrite);
        return ok && NextLine() == "ready";
    }
    // One command line; its "ok ..." or "error ..." answer.
    std::string Command(const std::string& line) {
        const std::string text = line + "\n";
        DWORD w = 0;
        if (!WriteFile(m_stdin, text.data(), static_cast<DWORD>(text.size()), &w, nullptr)) return "";
        return NextLine();
    }

private:
    std::string NextLine() {
        std::string out;
        char c;
        DWORD got = 0;
        // Reading one byte at a time takes nothing beyond the newline, so the next answer stays in
        // the pipe. A broken pipe ends the loop too, giving what came so far, or "" if nothing
        // did.
        while (ReadFile(m_stdout, &c, 1, &got, nullptr) && got == 1 && c != '\n')
            if (c != '\r') out += c;
        return out;
    }
    PROCESS_INFORMATION m_pi = {};
    HANDLE m_stdin = nullptr;
    HANDLE m_stdout = nullptr;
};

inline SOCKET ListenLoopback(unsigned short* port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left 0, so the system picks a free one and getsockname reads it back.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(s, 8);
    int len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

inline void NoDelay(SOCKET s) {
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

inline SOCKET ConnectLoopback(unsigned short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    NoDelay(s);
    return s;
}

inline bool SendAll(SOCKET s, const char* p, size_t n) {
    // One send may take only part of the data, so the loop goes on with the rest.
    while (n > 0) {
        int k = send(s, p, static_cast<int>(n), 0);
        if (k <= 0) return false;
        p += k;
        n -= k;
    }
    return true;
}

inline bool RecvAll(SOCKET s, char* p, size_t n) {
    while (n > 0) {
        int k = recv(s, p, static_cast<int>(n), 0);
        if (k <= 0) return false;
        p += k;
        n -= k;
    }
    return true;
}

}  // namespace bench
