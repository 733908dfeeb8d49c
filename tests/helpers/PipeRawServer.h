// One server instance of a named pipe driven synchronously by a test, so the
// test decides every byte the client sees.
#pragma once

#include <windows.h>

#include "ServicePipeSecurity.h"

#include <string>
#include <vector>

struct PipeRawServer {
    // Owned as the service's pipes are (the library talks to no other);
    // sddl names another descriptor, null the default one.
    explicit PipeRawServer(const std::wstring& name, DWORD maxInstances = 1, DWORD defaultTimeoutMs = 0,
                           const wchar_t* sddl = ServicePipeSecurity::kServiceSddl) {
        full = L"\\\\.\\pipe\\" + name;
        ServicePipeSecurity security(sddl ? sddl : ServicePipeSecurity::kServiceSddl);
        pipe = CreateNamedPipeW(full.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                maxInstances, 64 * 1024, 64 * 1024, defaultTimeoutMs, sddl ? security.get() : nullptr);
    }
    ~PipeRawServer() { Close(); }
    PipeRawServer(const PipeRawServer&) = delete;
    PipeRawServer& operator=(const PipeRawServer&) = delete;

    // A client may connect between CreateNamedPipeW and this call; ConnectNamedPipe then returns
    // FALSE with ERROR_PIPE_CONNECTED, which still means a usable connection.
    bool Accept() { return ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED; }
    bool Write(const void* data, DWORD n) {
        DWORD w = 0;
        return WriteFile(pipe, data, n, &w, nullptr) && w == n;
    }
    bool WriteFrame(const std::string& message) {
        // The prefix counts the message without itself, low byte first: "abc" goes out as 03 00 00
        // 00 61 62 63.
        std::string frame(4, '\0');
        DWORD n = static_cast<DWORD>(message.size());
        memcpy(&frame[0], &n, 4);
        frame += message;
        return Write(frame.data(), static_cast<DWORD>(frame.size()));
    }
    std::string ReadExactly(DWORD n) {
        std::string out(n, '\0');
        DWORD got = 0;
        while (got < n) {
            DWORD r = 0;
            if (!ReadFile(pipe, &out[got], n - got, &r, nullptr)) break;
            got += r;
        }
        // After a failed read the result is shorter than n, which is how ReadFrame notices the
        // end.
        out.resize(got);
        return out;
    }
    // One frame's message; false when the pipe ended first.
    bool ReadFrame(std::string* message) {
        std::string length = ReadExactly(4);
        if (length.size() != 4) return false;
        DWORD n;
        memcpy(&n, length.data(), 4);
        *message = ReadExactly(n);
        return message->size() == n;
    }
    void Close() {
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        // Makes a second Close, such as the destructor's, do nothing.
        pipe = INVALID_HANDLE_VALUE;
    }

    std::wstring full;
    HANDLE pipe;
};
