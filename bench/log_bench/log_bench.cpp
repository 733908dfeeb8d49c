// Lines per second through LogMessage (queued mode) for 1, 4 and 16 threads,
// beside the same bytes written with plain WriteFile from one thread; and
// nanoseconds per call at a disabled level, beside an empty function call.
// Usage: log_bench [lines per run]
#include "BenchClock.h"
#include "logging/MvLogger.h"

#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Now;

const wchar_t kKeyPath[] = L"Software\\Morvane\\LogBench";

std::wstring Folder() {
    wchar_t path[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
    return std::wstring(path) + L"\\Morvane\\Kestrel 3\\";
}

void SetLevel(DWORD level) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) == 0) {
        RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
        RegCloseKey(key);
    }
}

CMvLogger* MakeLogger(const std::wstring& module) {
    LoggerSettings s;
    s.root = HKEY_CURRENT_USER;
    s.keyPath = kKeyPath;
    s.moduleName = module;
    return CreateLoggerWithSettings(s);
}

std::vector<BYTE> ReadAll(const std::wstring& path) {
    std::vector<BYTE> out;
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    BYTE buf[65536];
    DWORD n;
    while (ReadFile(h, buf, sizeof(buf), &n, nullptr) && n) out.insert(out.end(), buf, buf + n);
    CloseHandle(h);
    return out;
}

struct RunResult {
    double callsPerSec;  // producers done
    double linesPerSec;  // drained to the file (logger destroyed)
    std::wstring file;
};

RunResult RunLogger(int threads, int lines) {
    std::wstring module = L"log_bench_t" + std::to_wstring(threads);
    std::wstring file = Folder() + module + L".txt";
    DeleteFileW(file.c_str());
    CMvLogger* logger = MakeLogger(module);
    if (!logger) {
        std::printf("cannot create the logger\n");
        std::exit(1);
    }
    int per = lines / threads;
    double t0 = Now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([=] {
            for (int i = 0; i < per; ++i)
                LogMessage(logger, LOG_INFO, L"CBench::Run: conn=%x line %d of thread %d, some ordinary text",
                           0x1000001, i, t);
        });
    }
    for (auto& th : pool) th.join();
    double t1 = Now();
    delete logger;
    double t2 = Now();
    return {per * threads / (t1 - t0), per * threads / (t2 - t0), file};
}

// The logger's own bytes, line by line, each with one WriteFile.
double RunWriteFile(const std::wstring& loggerFile) {
    std::vector<BYTE> bytes = ReadAll(loggerFile);
    std::vector<std::pair<size_t, size_t>> lines;
    size_t start = 0;
    for (size_t i = 0; i + 3 < bytes.size(); i += 2) {
        if (bytes[i] == 0x0D && bytes[i + 1] == 0 && bytes[i + 2] == 0x0A && bytes[i + 3] == 0) {
            lines.push_back({start, i + 4 - start});
            start = i + 4;
        }
    }
    std::wstring path = Folder() + L"log_bench_writefile.txt";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    double t0 = Now();
    for (auto& l : lines) {
        DWORD n;
        WriteFile(h, bytes.data() + l.first, static_cast<DWORD>(l.second), &n, nullptr);
    }
    double t1 = Now();
    CloseHandle(h);
    DeleteFileW(path.c_str());
    return lines.size() / (t1 - t0);
}

__attribute__((noinline)) void EmptyCall(IMvLogger*, DWORD, const wchar_t*, ...) {
    asm volatile("");
}

}  // namespace

int main(int argc, char** argv) {
    int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (lines < 16) lines = 16;
    SetLevel(LOG_INFO);

    std::printf("log_bench: %d lines per run, queued mode, level INFO enabled\n", lines);
    for (int threads : {1, 4, 16}) {
        RunResult r = RunLogger(threads, lines);
        double baseline = RunWriteFile(r.file);
        std::printf(
            "  %2d thread(s): LogMessage %9.0f calls/s, %9.0f lines/s to disk | baseline WriteFile per line "
            "(1 thread) %9.0f lines/s\n",
            threads, r.callsPerSec, r.linesPerSec, baseline);
        DeleteFileW(r.file.c_str());
    }

    CMvLogger* logger = MakeLogger(L"log_bench_disabled");
    const int calls = 5000000;
    void (*volatile empty)(IMvLogger*, DWORD, const wchar_t*, ...) = EmptyCall;
    double t0 = Now();
    for (int i = 0; i < calls; ++i) LogMessage(logger, LOG_DEBUG, L"disabled %d", i);
    double t1 = Now();
    for (int i = 0; i < calls; ++i) empty(logger, LOG_DEBUG, L"disabled %d", i);
    double t2 = Now();
    delete logger;
    std::printf("  disabled level: LogMessage %.1f ns/call | baseline empty function call %.1f ns/call\n",
                (t1 - t0) * 1e9 / calls, (t2 - t1) * 1e9 / calls);
    RegDeleteKeyW(HKEY_CURRENT_USER, kKeyPath);
    return 0;
}
