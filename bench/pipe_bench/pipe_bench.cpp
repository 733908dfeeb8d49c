// Messages per second and MB/s through the service pipe channel (SendMessage
// to the service; notifications back to OnNotification), beside raw
// overlapped WriteFile/ReadFile of the same frames, in the same run (reads of
// 64 and 256 KiB; the faster is the notifications' baseline).
#include "BenchClock.h"
#include "BenchReport.h"
#include "ServicePipeSecurity.h"
#include "pipe/PipeMessages.h"
#include "pipe/SinglePipeClientEx.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the whole frames at the front of buf and moves the partial rest to its start.
size_t TakeWholeFrames(std::vector<BYTE>& buf, size_t* have) {
    // A frame is a 4-byte length followed by that many bytes. With 64-byte messages and *have at
    // 150, frames end at 68 and 136; the 14 bytes left hold a length but not the whole frame, so
    // the result is 2 and those 14 bytes move to the front for the next read to extend.
    size_t pos = 0, frames = 0;
    while (*have - pos >= 4) {
        DWORD n;
        memcpy(&n, buf.data() + pos, 4);
        if (*have - pos < 4 + n) break;
        pos += 4 + n;
        ++frames;
    }
    // The rest can overlap its new place, which memmove allows and memcpy does not.
    memmove(buf.data(), buf.data() + pos, *have - pos);
    *have -= pos;
    return frames;
}

using bench::Now;

// The process id keeps two runs at the same time apart, and the tag keeps the tests of one run
// apart.
std::wstring PipeName(const wchar_t* tag) { return L"mvks-bench-" + std::to_wstring(GetCurrentProcessId()) + L"-" + tag; }

// The header is laid over the first bytes of the pattern, so size must be at least
// sizeof(PipeMessageHeader); a smaller one would make the memcpy run past the vector.
std::vector<BYTE> MessageOf(DWORD size) {
    std::vector<BYTE> m(size);
    for (DWORD i = 0; i < size; ++i) m[i] = static_cast<BYTE>(i * 7);
    PipeMessageHeader h = {size, 0, 0, 5};
    memcpy(m.data(), &h, sizeof(h));
    return m;
}

// The service end: a plain synchronous pipe that moves frames in bulk.
class BenchServer {
public:
    explicit BenchServer(const std::wstring& name) {
        // Owned as the service's pipes are: the library talks to no other.
        ServicePipeSecurity security;
        pipe = CreateNamedPipeW((L"\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_DUPLEX,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 256 * 1024, 256 * 1024, 0,
                                security.get());
    }
    ~BenchServer() { CloseHandle(pipe); }
    void Accept() { ConnectNamedPipe(pipe, nullptr); }

    // Reads frames until count have arrived; answers when the last one did.
    double ReceiveFrames(size_t count) {
        // The buffer must be larger than the largest frame. The largest here is 32772 bytes, so a
        // partial frame at the front still leaves room to read the rest of it.
        std::vector<BYTE> buf(512 * 1024);
        size_t have = 0, frames = 0;
        while (frames < count) {
            DWORD got = 0;
            // A failed read answers 0, which is not a time on the clock.
            if (!ReadFile(pipe, buf.data() + have, static_cast<DWORD>(buf.size() - have), &got, nullptr)) return 0;
            have += got;
            frames += TakeWholeFrames(buf, &have);
        }
        return Now();
    }

    // Copies one frame until a batch is full, then writes the batch repeatedly. A 68-byte frame
    // fits 963 times into 65536, so 20000 messages take 20 full batches and one of 740. A
    // 32772-byte frame fits once, so each write carries one frame.
    void SendFrames(size_t count, const std::vector<BYTE>& message) {
        std::vector<BYTE> frame(4 + message.size());
        DWORD n = static_cast<DWORD>(message.size());
        memcpy(frame.data(), &n, 4);
        memcpy(frame.data() + 4, message.data(), n);
        // Batches of about 64 KiB per write.
        size_t perBatch = std::max<size_t>(1, 65536 / frame.size());
        std::vector<BYTE> batch;
        for (size_t i = 0; i < perBatch; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
        for (size_t sent = 0; sent < count;) {
            // The last batch is cut to the frames still owed; a prefix of k frames always ends on
            // a frame boundary.
            size_t k = std::min(perBatch, count - sent);
            DWORD w = 0;
            WriteFile(pipe, batch.data(), static_cast<DWORD>(k * frame.size()), &w, nullptr);
            sent += k;
        }
    }

    HANDLE pipe;
};

class BenchClient : public CSinglePipeClientEx {
public:
    explicit BenchClient(const std::wstring& name) : CSinglePipeClientEx(name.c_str(), FALSE, -1, nullptr) {}
    // Stop is called here because the counters and the OnNotification override are gone by the
    // time the base destructor runs.
    ~BenchClient() override { Stop(); }
    void OnNotification(const void*) override {
        // The time is taken only at the notification that brings the count to target. A target of
        // 0 never matches, since the first count is 1.
        if (++received == target) done = Now();
    }
    std::atomic<size_t> received{0};
    size_t target = 0;
    std::atomic<double> done{0};
};

// size is the message without its 4-byte length prefix, so the rates leave the prefix out for
// channel and raw runs alike. The name hides the function bench::Figure here, so Compare has to
// qualify it.
struct Figure {
    double seconds;
    size_t messages;
    DWORD size;
};

// MB means 2^20 bytes: 2000 messages of 32768 bytes are 62.5 MB, and in 0.05 s that makes 1250
// MB/s.
double MBps(const Figure& f) { return f.messages / f.seconds * f.size / (1024.0 * 1024.0); }

void Print(const char* what, DWORD size, const Figure& f) {
    printf("  %-34s %6lu B  %10.0f msg/s  %8.1f MB/s\n", what, static_cast<unsigned long>(size), f.messages / f.seconds,
           MBps(f));
}

// The library's figure beside the raw one of the same messages.
void Compare(const char* what, DWORD size, const Figure& dll, const char* rawWhat, const Figure& raw) {
    char measure[96];
    snprintf(measure, sizeof(measure), "%s, %lu-byte messages", what, static_cast<unsigned long>(size));
    bench::Figure("pipe_bench", measure, MBps(dll), "MB/s", rawWhat, MBps(raw));
}

// The clock stops when the server has read the last frame, not when the last SendMessage returns,
// so messages still queued on the way are counted in the time. The client is declared after the
// server and so is destroyed first, stopping before the pipe handle closes.
Figure ChannelSend(DWORD size, size_t count) {
    std::wstring name = PipeName(L"send");
    BenchServer server(name);
    // Accept blocks, so it waits on its own thread while this one starts the client.
    std::thread accept([&] { server.Accept(); });
    BenchClient client(name);
    client.Start();
    accept.join();
    std::vector<BYTE> m = MessageOf(size);
    double end = 0;
    std::thread reader([&] { end = server.ReceiveFrames(count); });
    double start = Now();
    for (size_t i = 0; i < count; ++i) client.SendMessage(m.data(), FALSE);
    // The join must come before end is read, because the reader thread writes it.
    reader.join();
    return Figure{end - start, count, size};
}

Figure ChannelNotify(DWORD size, size_t count) {
    std::wstring name = PipeName(L"notify");
    BenchServer server(name);
    std::thread accept([&] { server.Accept(); });
    BenchClient client(name);
    // Set before Start, so that no notification can be counted against a target of 0.
    client.target = count;
    client.Start();
    accept.join();
    std::vector<BYTE> m = MessageOf(size);
    // Taken before the writer thread exists, so no frame can leave before the clock runs; the
    // thread's start-up is part of the time.
    double start = Now();
    std::thread writer([&] { server.SendFrames(count, m); });
    while (client.received.load() < count) Sleep(1);
    writer.join();
    return Figure{client.done.load() - start, count, size};
}

// The BenchServer must already exist, since OPEN_EXISTING finds only a pipe that has been created.
HANDLE OpenRaw(const std::wstring& name) {
    return CreateFileW((L"\\\\.\\pipe\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// One overlapped WriteFile per frame, waiting where it goes pending.
Figure RawSend(DWORD size, size_t count) {
    std::wstring name = PipeName(L"rawsend");
    BenchServer server(name);
    std::thread accept([&] { server.Accept(); });
    HANDLE h = OpenRaw(name);
    accept.join();
    std::vector<BYTE> m = MessageOf(size);
    std::vector<BYTE> frame(4 + size);
    memcpy(frame.data(), &size, 4);
    memcpy(frame.data() + 4, m.data(), size);
    // Auto-reset, so a finished wait leaves the event unsignalled for the next write.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    double end = 0;
    std::thread reader([&] { end = server.ReceiveFrames(count); });
    double start = Now();
    for (size_t i = 0; i < count; ++i) {
        OVERLAPPED ov = {};
        ov.hEvent = ev;
        DWORD w = 0;
        if (!WriteFile(h, frame.data(), static_cast<DWORD>(frame.size()), nullptr, &ov) && GetLastError() == ERROR_IO_PENDING)
            WaitForSingleObject(ev, INFINITE);
        // Collects the result before ov goes out of scope; the system may write to ov until the
        // operation is complete, so the loop must not move on earlier.
        GetOverlappedResult(h, &ov, &w, FALSE);
    }
    reader.join();
    CloseHandle(ev);
    CloseHandle(h);
    return Figure{end - start, count, size};
}

// Overlapped ReadFile of up to chunk bytes at a time, frames parsed out of it.
Figure RawReceive(DWORD size, size_t count, DWORD chunk) {
    std::wstring name = PipeName(L"rawrecv");
    BenchServer server(name);
    std::thread accept([&] { server.Accept(); });
    HANDLE h = OpenRaw(name);
    accept.join();
    std::vector<BYTE> m = MessageOf(size);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<BYTE> buf(chunk + 4 + size);
    size_t have = 0, frames = 0;
    double start = Now();
    std::thread writer([&] { server.SendFrames(count, m); });
    while (frames < count) {
        OVERLAPPED ov = {};
        ov.hEvent = ev;
        DWORD got = 0;
        DWORD room = static_cast<DWORD>(std::min<size_t>(chunk, buf.size() - have));
        if (!ReadFile(h, buf.data() + have, room, nullptr, &ov) && GetLastError() == ERROR_IO_PENDING)
            WaitForSingleObject(ev, INFINITE);
        if (!GetOverlappedResult(h, &ov, &got, FALSE)) break;
        have += got;
        frames += TakeWholeFrames(buf, &have);
    }
    double end = Now();
    writer.join();
    CloseHandle(ev);
    CloseHandle(h);
    return Figure{end - start, count, size};
}

}  // namespace

int main() {
    struct Size {
        DWORD bytes;
        size_t count;
    } sizes[] = {{64, 20000}, {32 * 1024, 2000}};
    printf("pipe_bench: one message = one frame of 4 + size bytes\n");
    for (const Size& s : sizes) {
        printf("%lu-byte messages, %lu of them\n", static_cast<unsigned long>(s.bytes), static_cast<unsigned long>(s.count));
        Figure send = ChannelSend(s.bytes, s.count);
        Print("channel Send -> service", s.bytes, send);
        Figure rawSend = RawSend(s.bytes, s.count);
        Print("raw overlapped WriteFile per frame", s.bytes, rawSend);
        Figure notify = ChannelNotify(s.bytes, s.count);
        Print("service -> channel notifications", s.bytes, notify);
        // The raw side as well as it goes: reads the size of the library's
        // stage and of the pipe's buffer, the faster of the two is the baseline.
        Figure raw64 = RawReceive(s.bytes, s.count, 64 * 1024);
        Print("raw overlapped ReadFile, 64 KiB", s.bytes, raw64);
        Figure raw256 = RawReceive(s.bytes, s.count, 256 * 1024);
        Print("raw overlapped ReadFile, 256 KiB", s.bytes, raw256);
        const Figure& rawReceive = MBps(raw64) >= MBps(raw256) ? raw64 : raw256;
        Compare("pipe Send", s.bytes, send, "raw overlapped WriteFile per frame", rawSend);
        Compare("pipe notifications", s.bytes, notify, "raw overlapped ReadFile, faster of 64 and 256 KiB reads",
                rawReceive);
    }
    return 0;
}
