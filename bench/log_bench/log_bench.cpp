// Lines per second through LogMessage (queued mode) for 1, 4 and 16 threads,
// beside the same bytes written with plain WriteFile from one thread; and
// nanoseconds per call at a disabled level, beside an empty function call.
// The threads start together behind a gate, so thread start-up is not timed,
// and the figure counts a line when it is in the file (the logger destroyed,
// its queue drained). Each run's file is checked: every line's text as
// logged, each thread's lines in its own order, none lost.
// Usage: log_bench [lines per run] [rounds]
#include "BenchClock.h"
#include "BenchReport.h"
#include "logging/MvLogger.h"

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Now;

const wchar_t kKeyPath[] = L"Software\\Morvane\\LogBench";
const wchar_t kFormat[] = L"CBench::Run: conn=%x line %d of thread %d, some ordinary text";
const DWORD kConn = 0x1000001;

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
    // One file per run, whatever the line count: no rotation.
    s.defaultMaxFileSize = 0x7FFFFFFF;
    s.sizeByLevel.clear();
    return CreateLoggerWithSettings(s);
}

std::vector<BYTE> ReadAll(const std::wstring& path) {
    std::vector<BYTE> out;
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    std::vector<BYTE> buf(1 << 20);
    DWORD n;
    while (ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n)
        out.insert(out.end(), buf.data(), buf.data() + n);
    CloseHandle(h);
    return out;
}

// Byte ranges of the CR LF-ended lines of a UTF-16LE file.
std::vector<std::pair<size_t, size_t>> SplitLines(const std::vector<BYTE>& bytes) {
    std::vector<std::pair<size_t, size_t>> lines;
    size_t start = 0;
    for (size_t i = 0; i + 3 < bytes.size(); i += 2) {
        if (bytes[i] == 0x0D && bytes[i + 1] == 0 && bytes[i + 2] == 0x0A && bytes[i + 3] == 0) {
            lines.push_back({start, i + 4 - start});
            start = i + 4;
        }
    }
    return lines;
}

// Every benchmark line holds its thread's id and the text as formatted; each
// thread's lines come in the order it logged them, and all of them arrived.
// Answers what is wrong, or "" when nothing is.
std::string CheckFile(const std::vector<BYTE>& bytes, const std::vector<DWORD>& threadIds, int per) {
    std::vector<int> next(threadIds.size(), 0);
    size_t found = 0;
    const wchar_t* units = reinterpret_cast<const wchar_t*>(bytes.data());
    for (auto& l : SplitLines(bytes)) {
        std::wstring line(units + l.first / 2, (l.second - 4) / 2);
        size_t at = line.find(L"CBench::Run: ");
        if (at == std::wstring::npos) continue;  // the header
        int i = -1, t = -1;
        if (swscanf(line.c_str() + at, L"CBench::Run: conn=%*x line %d of thread %d", &i, &t) != 2 || t < 0 ||
            t >= static_cast<int>(threadIds.size()))
            return "a line that is not one of the benchmark's";
        wchar_t text[256];
        _snwprintf(text, 255, kFormat, kConn, i, t);
        text[255] = 0;
        if (line.compare(at, std::wstring::npos, text) != 0) return "a line whose text differs from what was logged";
        wchar_t tid[32];
        _snwprintf(tid, 31, L"] [%lu] [INFO]: ", static_cast<unsigned long>(threadIds[t]));
        tid[31] = 0;
        if (line.find(tid) == std::wstring::npos) return "a line without its thread's id and tag";
        if (i != next[t]) return "a thread's lines out of their order";
        ++next[t];
        ++found;
    }
    if (found != static_cast<size_t>(per) * threadIds.size()) return "lines missing";
    return "";
}

struct RunResult {
    double callsPerSec;  // producers done
    double linesPerSec;  // in the file (logger destroyed)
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
    std::vector<DWORD> ids(threads, 0);
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    volatile LONG ready = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ids[t] = GetCurrentThreadId();
            InterlockedIncrement(&ready);
            WaitForSingleObject(gate, INFINITE);
            for (int i = 0; i < per; ++i) LogMessage(logger, LOG_INFO, kFormat, kConn, i, t);
        });
    }
    while (InterlockedCompareExchange(&ready, 0, 0) < threads) Sleep(1);
    double t0 = Now();
    SetEvent(gate);
    for (auto& th : pool) th.join();
    double t1 = Now();
    delete logger;
    double t2 = Now();
    CloseHandle(gate);
    std::string problem = CheckFile(ReadAll(file), ids, per);
    if (!problem.empty()) {
        std::printf("log_bench: %d thread(s): the file holds %s\n", threads, problem.c_str());
        std::exit(1);
    }
    return {per * threads / (t1 - t0), per * threads / (t2 - t0), file};
}

// The logger's own bytes, line by line, each with one WriteFile.
double RunWriteFile(const std::wstring& loggerFile) {
    std::vector<BYTE> bytes = ReadAll(loggerFile);
    std::vector<std::pair<size_t, size_t>> lines = SplitLines(bytes);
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
    int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (lines < 16) lines = 16;
    if (rounds < 1) rounds = 1;
    SetLevel(LOG_INFO);

    std::printf("log_bench: %d lines per run, queued mode, level INFO enabled, best of %d rounds\n", lines, rounds);
    for (int threads : {1, 4, 16}) {
        // Rounds alternate between the two so that load from elsewhere hits both.
        RunResult best = {0, 0, L""};
        double baseline = 0;
        for (int round = 0; round < rounds; ++round) {
            RunResult r = RunLogger(threads, lines);
            baseline = std::max(baseline, RunWriteFile(r.file));
            DeleteFileW(r.file.c_str());
            best.callsPerSec = std::max(best.callsPerSec, r.callsPerSec);
            best.linesPerSec = std::max(best.linesPerSec, r.linesPerSec);
        }
        std::printf(
            "  %2d thread(s): LogMessage %9.0f calls/s, %9.0f lines/s in the file | baseline WriteFile per line "
            "(1 thread) %9.0f lines/s | ratio %.2f\n",
            threads, best.callsPerSec, best.linesPerSec, baseline, best.linesPerSec / baseline);
        char measure[64];
        std::snprintf(measure, sizeof(measure), "log, %d thread%s", threads, threads == 1 ? "" : "s");
        bench::Figure("log_bench", measure, best.linesPerSec, "lines/s", "one-thread WriteFile per line", baseline);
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
    double disabled = (t1 - t0) * 1e9 / calls, call = (t2 - t1) * 1e9 / calls;
    std::printf("  disabled level: LogMessage %.1f ns/call | baseline empty function call %.1f ns/call\n", disabled,
                call);
    bench::Figure("log_bench", "log call at a disabled level", disabled, "ns/call", "empty function call", call,
                  bench::Better::kLower);
    RegDeleteKeyW(HKEY_CURRENT_USER, kKeyPath);
    return 0;
}
