// The pipe connection and OpenPipe over real named pipes, the server end
// driven by hand.
#include "pipe/PipeConnection.h"

#include "helpers/PipeRawServer.h"
#include "helpers/SessionPipeFixture.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using valtlib::CValtException;

namespace {

// Counts Close(connection) calls; opens pipes as CPipeClient.
class RecordingOwner : public CPipeClient {
public:
    void Close(CConnection* connection) override {
        ++closes;
        last = connection;
    }
    std::atomic<int> closes{0};
    // Good only for comparing addresses: it is set while the connection is closing.
    CConnection* last = nullptr;
};

using RawServer = PipeRawServer;

// Returns 0 when f ends normally. The exception is thrown as a pointer, so it is deleted here once
// its code is copied.
DWORD CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (CValtException* e) {
        DWORD code = e->m_code;
        delete e;
        return code;
    }
    return 0;
}

// Lets a connection end through Close, which tells the owner, instead of through delete. The owner
// must therefore be declared before the held connection, so that it is still there at the end of
// the test.
std::unique_ptr<CConnection, void (*)(CConnection*)> Held(CConnection* c) {
    return {c, [](CConnection* p) {
                if (p) p->Close();
            }};
}

TEST(OpenPipe, OpensThePrefixedNameForReadingAndWriting) {
    std::wstring name = sessiontest::UniquePipeName(L"plain");
    RawServer server(name);
    ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
    RecordingOwner owner;
    // The client can open the pipe before Accept is called, since the instance has existed from
    // the server's construction on.
    auto conn = Held(owner.OpenPipe(name.c_str(), FALSE, nullptr, 0));
    ASSERT_TRUE(server.Accept());
    conn->WriteAll("hello", 5);
    EXPECT_EQ(server.ReadExactly(5), "hello");
    ASSERT_TRUE(server.Write("world", 5));
    char in[5];
    ASSERT_TRUE(conn->ReadAll(in, 5));
    EXPECT_EQ(std::string(in, 5), "world");
}

TEST(OpenPipe, AppendsTheSessionIdTheSystemReports) {
    DWORD sessionId = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &sessionId));
    std::wstring name = sessiontest::UniquePipeName(L"sid");
    // In session 1 the name gets ":1" at its end.
    std::wstring suffixed = name + L":" + std::to_wstring(sessionId);
    EXPECT_EQ(CPipeClient::FullPipeName(name.c_str(), TRUE), L"\\\\.\\pipe\\" + suffixed);
    RawServer server(suffixed);
    ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
    RecordingOwner owner;
    auto conn = Held(owner.OpenPipe(name.c_str(), TRUE, nullptr, 0));
    EXPECT_NE(conn.get(), nullptr);
    // Without the suffix the name does not exist.
    EXPECT_EQ(CodeOf([&] { owner.OpenPipe(name.c_str(), FALSE, nullptr, 0); }), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(OpenPipe, MissingPipeFailsAtOnce) {
    RecordingOwner owner;
    std::wstring name = sessiontest::UniquePipeName(L"absent");
    DWORD start = GetTickCount();
    EXPECT_EQ(CodeOf([&] { owner.OpenPipe(name.c_str(), FALSE, nullptr, 0); }), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // With a wait of 0 a missing pipe must be reported without any retries.
    EXPECT_LT(GetTickCount() - start, 1000u);
    EXPECT_EQ(CodeOf([&] { owner.OpenPipe(nullptr, FALSE, nullptr, 0); }), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(OpenPipe, WaitsWhileEveryInstanceIsBusyThenOpens) {
    std::wstring name = sessiontest::UniquePipeName(L"busy");
    RawServer server(name, 1, 5000);
    ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
    RecordingOwner owner;
    auto first = Held(owner.OpenPipe(name.c_str(), FALSE, nullptr, 0));
    ASSERT_TRUE(server.Accept());

    // Starts at a value no outcome here uses, so an opener that never finished cannot pass for
    // success, which is 0.
    std::atomic<DWORD> code{0xFFFFFFFF};
    CConnection* second = nullptr;
    testenv::Signal opening, returned;
    std::thread opener([&] {
        opening.Set();
        code = CodeOf([&] { second = owner.OpenPipe(name.c_str(), FALSE, nullptr, 0); });
        returned.Set();
    });
    ASSERT_TRUE(opening.WaitFor(10000));
    // The opening signal only says that the call is about to be made; 400 ms without a return show
    // that it really waits.
    EXPECT_FALSE(returned.WaitFor(400)) << "opened while the only instance was taken";
    // Free the only instance for the waiting client.
    first.reset();
    // The client letting go is not enough: the server end has to disconnect and listen again
    // before the instance can be taken.
    DisconnectNamedPipe(server.pipe);
    // Runs on its own thread because accepting may block until the opener connects, and this
    // thread is about to join the opener.
    std::thread accept([&] { server.Accept(); });
    opener.join();
    accept.join();
    EXPECT_EQ(code.load(), 0u);
    // Written by the opener thread and read only after the join.
    if (second) second->Close();
}

// An open that may wait 150 ms for a missing pipe retries every 100 ms; a
// pipe that turns up busy at the last retry must not be waited for with the
// wait left over turned into a wrapped (49-day) time-out.
TEST(OpenPipe, AWaitThatIsNotAStepMultipleStaysWithinItself) {
    const std::wstring name = sessiontest::UniquePipeName(L"wrap");
    RecordingOwner opener;
    std::promise<void> opening;
    CConnection* opened = nullptr;
    auto open = std::async(std::launch::async, [&] {
        opening.set_value();
        return CodeOf([&] { opened = opener.OpenPipe(name.c_str(), FALSE, nullptr, 150); });
    });
    opening.get_future().wait();
    // The retries come at 0, 100 and 200 ms (0, 100, 150 once mended); the
    // pipe appears, busy, between the last two.
    Sleep(150);
    PipeRawServer server(name, 1, 50);
    ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
    HANDLE occupant = CreateFileW(server.full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (occupant == INVALID_HANDLE_VALUE) {
        // The last retry (at 150 ms) came first and took the only instance.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
        EXPECT_EQ(open.get(), 0u);
        if (opened) opened->Close();
        return;
    }
    bool answered = open.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "OpenPipe(150 ms) still waiting after 5 s";
    if (!answered) {
        // Let the waiting open through so the test can end.
        CloseHandle(occupant);
        occupant = INVALID_HANDLE_VALUE;
        DisconnectNamedPipe(server.pipe);
        server.Accept();
    }
    DWORD code = open.get();
    if (opened) opened->Close();
    if (occupant != INVALID_HANDLE_VALUE) CloseHandle(occupant);
    if (answered) {
        EXPECT_TRUE(code == ERROR_FILE_NOT_FOUND || code == ERROR_PIPE_BUSY || code == ERROR_SEM_TIMEOUT) << code;
    }
}

// The impersonation level a server end gets from a client that
// openAndWrite() connected and made write one byte; -1 when it cannot be read.
int ServerSeenLevel(const std::wstring& name, const std::function<bool()>& openAndWrite) {
    RawServer server(name);
    // The order matters: the pipe must exist before the client opens it, and the client must have
    // connected before the server end accepts.
    if (server.pipe == INVALID_HANDLE_VALUE || !openAndWrite() || !server.Accept()) return -1;
    server.ReadExactly(1);  // impersonation needs something read first
    int level = -1;
    if (ImpersonateNamedPipeClient(server.pipe)) {
        HANDLE token = nullptr;
        // TRUE has the access check made as the process itself and not as the client being
        // impersonated; with an identification-level token the open would otherwise be refused.
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            SECURITY_IMPERSONATION_LEVEL l;
            DWORD size = 0;
            if (GetTokenInformation(token, TokenImpersonationLevel, &l, sizeof(l), &size)) level = l;
            CloseHandle(token);
        }
        // The thread goes on to run the rest of the test, so it must not stay in the client's
        // identity.
        RevertToSelf();
    }
    return level;
}

// Records the flags of every CreateFileW call this executable makes, by
// swapping the import slot that the library's calls go through.
extern "C" void* g_importCreateFileW __asm__("__imp__CreateFileW@28");
using CreateFileWFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

// Works only while one recorder is alive at a time, as the saved function, the lock and the list
// are static. The constructor puts Recording into the import slot and the destructor puts the real
// function back, so the recorder's scope decides which calls are caught.
class CreateFileRecorder {
public:
    struct Call {
        std::wstring name;
        DWORD flags;
    };
    CreateFileRecorder() {
        // Saved before the swap, because Recording passes each call on through it.
        s_real = reinterpret_cast<CreateFileWFn>(g_importCreateFileW);
        // The list is static and would still hold the calls of an earlier recorder.
        s_calls.clear();
        Swap(reinterpret_cast<void*>(&Recording));
    }
    ~CreateFileRecorder() { Swap(reinterpret_cast<void*>(s_real)); }
    // A copy's destructor would put the real function back while the first recorder is still in
    // use.
    CreateFileRecorder(const CreateFileRecorder&) = delete;
    CreateFileRecorder& operator=(const CreateFileRecorder&) = delete;
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> guard(s_lock);
        return s_calls;
    }

private:
    // A function of its own because ASSERT_TRUE returns from the function it stands in and so
    // cannot be used in a constructor.
    static void Swap(void* to) {
        DWORD old = 0;
        // The import slot may lie on a read-only page, so the page is made writable for the change
        // and then gets its old protection back.
        ASSERT_TRUE(VirtualProtect(&g_importCreateFileW, sizeof(void*), PAGE_READWRITE, &old));
        g_importCreateFileW = to;
        VirtualProtect(&g_importCreateFileW, sizeof(void*), old, &old);
    }
    // The slot holds a plain function pointer, so this has to be static and match CreateFileW in
    // its parameters and calling convention.
    static HANDLE WINAPI Recording(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                                   DWORD flags, HANDLE templateFile) {
        {
            // The lock covers only the record and is released before the real call, so an open
            // that takes long does not hold up others.
            std::lock_guard<std::mutex> guard(s_lock);
            s_calls.push_back({name ? name : L"", flags});
        }
        return s_real(name, access, share, sa, disposition, flags, templateFile);
    }
    static CreateFileWFn s_real;
    static std::mutex s_lock;
    static std::vector<Call> s_calls;
};
CreateFileWFn CreateFileRecorder::s_real = nullptr;
std::mutex CreateFileRecorder::s_lock;
std::vector<CreateFileRecorder::Call> CreateFileRecorder::s_calls;

// What the library asks of the system, which Wine would not show otherwise: a
// server end may identify this client but not act as it.
TEST(OpenPipe, AsksForAnIdentificationTokenOnly) {
    std::wstring name = sessiontest::UniquePipeName(L"sqos-flags");
    RawServer server(name);
    ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
    RecordingOwner owner;
    std::vector<CreateFileRecorder::Call> calls;
    {
        // The server was built before this, so its own calls stay out of the list. conn is
        // declared after the recorder and closes first, and the real function is back before the
        // checks run.
        CreateFileRecorder recorder;
        auto conn = Held(owner.OpenPipe(name.c_str(), FALSE, nullptr, 0));
        EXPECT_NE(conn.get(), nullptr);
        calls = recorder.Calls();
    }
    // The pipe is there and free, so a single try must do.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, L"\\\\.\\pipe\\" + name);
    const DWORD flags = calls[0].flags;
    // Without this flag the system ignores the other security flags and uses its default level.
    EXPECT_NE(flags & SECURITY_SQOS_PRESENT, 0u) << std::hex << flags;
    // The levels are values in a two-bit field, not separate flags: identification is 0x10000,
    // impersonation 0x20000 and delegation 0x30000. The whole field has to be compared, since
    // delegation contains the identification bit too.
    EXPECT_EQ(flags & (SECURITY_IDENTIFICATION | SECURITY_IMPERSONATION | SECURITY_DELEGATION),
              static_cast<DWORD>(SECURITY_IDENTIFICATION))
        << std::hex << flags;
    EXPECT_EQ(flags & (SECURITY_CONTEXT_TRACKING | SECURITY_EFFECTIVE_ONLY), 0u) << std::hex << flags;
    EXPECT_NE(flags & FILE_FLAG_OVERLAPPED, 0u) << std::hex << flags;
}

std::wstring OwnUserSidText() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    BYTE buffer[256];
    DWORD size = 0;
    std::wstring text;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) {
        LPWSTR sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

// Only a pipe owned as the service's are is talked to. Any other owner, or
// none (a pipe made with the default descriptor has none under Wine), is
// refused before a byte passes: the server end sees the client gone.
TEST(OpenPipe, TalksOnlyToAPipeOwnedByLocalSystemOrTheAdministrators) {
    const std::wstring user = OwnUserSidText();
    ASSERT_FALSE(user.empty());
    const std::wstring dacl = L"D:P(A;;GA;;;WD)";
    struct Case {
        const char* owner;
        std::wstring sddl;  // empty: the default descriptor
        bool accepted;
        std::wstring ownerText;  // as the refusal names it; empty: not checked
    };
    const Case cases[] = {
        {"LocalSystem", ServicePipeSecurity::kServiceSddl, true, L""},
        {"Administrators", ServicePipeSecurity::kAdministratorsSddl, true, L""},
        {"nobody given (default descriptor)", L"", false, L""},
        {"this process's own user", L"O:" + user + dacl, false, user},
        {"the Users group", L"O:BU" + dacl, false, L"S-1-5-32-545"},
        {"Everyone", L"O:WD" + dacl, false, L"S-1-1-0"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner);
        const std::wstring name = sessiontest::UniquePipeName(L"owner-") + std::to_wstring(n++);
        RawServer server(name, 1, 0, c.sddl.empty() ? nullptr : c.sddl.c_str());
        ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE) << GetLastError();
        RecordingOwner owner;
        CConnection* opened = nullptr;
        const DWORD code = CodeOf([&] { opened = owner.OpenPipe(name.c_str(), FALSE, nullptr, 0); });
        auto conn = Held(opened);
        if (c.accepted) {
            ASSERT_EQ(code, 0u);
            ASSERT_TRUE(server.Accept());
            conn->WriteAll("x", 1);
            EXPECT_EQ(server.ReadExactly(1), "x");
            continue;
        }
        EXPECT_EQ(code, static_cast<DWORD>(ERROR_INVALID_OWNER));
        EXPECT_EQ(conn.get(), nullptr);
        conn.reset();  // one taken by mistake would hold the read below
        EXPECT_FALSE(owner.RefusedOwner().empty());
        if (!c.ownerText.empty()) {
            EXPECT_EQ(owner.RefusedOwner(), c.ownerText);
        }
        server.Accept();
        EXPECT_EQ(server.ReadExactly(1), "") << "the refused client wrote to the pipe";
        EXPECT_EQ(owner.closes.load(), 0);
    }
}

// The same seen from the server end, where the system honours the ask.
TEST(OpenPipe, ServerEndGetsAnIdentificationLevelToken) {
    std::wstring name = sessiontest::UniquePipeName(L"sqos");
    RecordingOwner owner;
    CConnection* conn = nullptr;
    int level = ServerSeenLevel(name, [&] {
        conn = owner.OpenPipe(name.c_str(), FALSE, nullptr, 0);
        conn->WriteAll("x", 1);
        return true;
    });
    // Closed only after the level has been read, so the client end stays open while the server
    // impersonates it.
    if (conn) conn->Close();
    ASSERT_GE(level, 0);

    // A system that ignores a client's quality of service (Wine does) hands
    // the same level to a client that asked for delegation.
    std::wstring controlName = sessiontest::UniquePipeName(L"sqos-control");
    HANDLE control = INVALID_HANDLE_VALUE;
    // The control asks for the highest level. If it gets the same as the library's connection, the
    // request had no effect on this system.
    int controlLevel = ServerSeenLevel(controlName, [&] {
        control = CreateFileW((L"\\\\.\\pipe\\" + controlName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_DELEGATION, nullptr);
        DWORD w = 0;
        return control != INVALID_HANDLE_VALUE && WriteFile(control, "x", 1, &w, nullptr);
    });
    if (control != INVALID_HANDLE_VALUE) CloseHandle(control);
    // Skips only when the levels agree and are not identification; a level that is right passes
    // either way.
    if (controlLevel == level && level != SecurityIdentification)
        GTEST_SKIP() << "this system ignores the client's security quality of service (level " << level << ")";
    EXPECT_EQ(level, SecurityIdentification);
}

TEST(PipeConnection, ReadAllCompletesShortReads) {
    std::wstring name = sessiontest::UniquePipeName(L"short");
    RawServer server(name);
    RecordingOwner owner;
    auto conn = Held(owner.OpenPipe(name.c_str(), FALSE, nullptr, 0));
    ASSERT_TRUE(server.Accept());
    testenv::Signal firstRead;
    std::thread writer([&] {
        server.Write("0123456789", 10);
        // Holds the rest back until the first read is over, so that read can find only the first
        // 10 bytes.
        firstRead.WaitFor(10000);
        server.Write("abcde", 5);
        server.Write("fghij", 5);
    });
    char first[20];
    DWORD n = sizeof(first);
    const bool read = conn->Read(first, &n);
    firstRead.Set();
    ASSERT_TRUE(read);
    EXPECT_EQ(n, 10u) << "a read returns what has arrived";
    char rest[10];
    // Needs two writes of 5 to be satisfied, so a single short read would not do.
    ASSERT_TRUE(conn->ReadAll(rest, 10));
    writer.join();
    EXPECT_EQ(std::string(first, 10) + std::string(rest, 10), "0123456789abcdefghij");
}

TEST(PipeConnection, CancelEndsReadsAndWritesWith1223) {
    std::wstring name = sessiontest::UniquePipeName(L"cancel");
    RawServer server(name);
    RecordingOwner owner;
    auto conn = Held(owner.OpenPipe(name.c_str(), FALSE, nullptr, 0));
    ASSERT_TRUE(server.Accept());

    // A blocked reader wakes at once. (A reader that came after the cancel
    // would fail the same way: the signals show it was waiting before.)
    testenv::Signal reading, returned;
    DWORD readCode = 0;
    std::thread reader([&] {
        char b[4];
        reading.Set();
        readCode = CodeOf([&] {
            DWORD n = 4;
            conn->Read(b, &n);
        });
        returned.Set();
    });
    ASSERT_TRUE(reading.WaitFor(10000));
    // Nothing has been written, so a return here would mean that the read did not block and the
    // cancel below would prove nothing.
    EXPECT_FALSE(returned.WaitFor(200)) << "the read returned with nothing to read";
    conn->Cancel();
    const bool woke = returned.WaitFor(1500);
    if (!woke) server.Write("wake", 4);  // so the reader can be joined
    reader.join();
    EXPECT_TRUE(woke) << "the cancel did not wake the blocked reader";
    EXPECT_EQ(readCode, static_cast<DWORD>(ERROR_CANCELLED));

    // Later operations fail too, even ones that could complete at once.
    server.Write("data", 4);
    EXPECT_EQ(CodeOf([&] {
                  char b[4];
                  DWORD n = 4;
                  conn->Read(b, &n);
              }),
              static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(CodeOf([&] {
                  DWORD n = 4;
                  conn->Write("abcd", &n);
              }),
              static_cast<DWORD>(ERROR_CANCELLED));
}

TEST(PipeConnection, WriterStalledByAServiceThatStopsReadingIsCancelled) {
    std::wstring name = sessiontest::UniquePipeName(L"stall");
    RawServer server(name);
    RecordingOwner owner;
    auto conn = Held(owner.OpenPipe(name.c_str(), FALSE, nullptr, 0));
    ASSERT_TRUE(server.Accept());
    // Far more than the pipe takes in without a reader, so the write has to stall partway.
    std::vector<char> big(1 << 20, 'z');
    testenv::Signal writing, returned;
    DWORD code = 0;
    std::thread writer([&] {
        writing.Set();
        code = CodeOf([&] { conn->WriteAll(big.data(), static_cast<DWORD>(big.size())); });
        returned.Set();
    });
    ASSERT_TRUE(writing.WaitFor(10000));
    EXPECT_FALSE(returned.WaitFor(300)) << "1 MiB went into a pipe nobody reads";
    conn->Cancel();
    // The writer looks at the cancel at least once a second.
    const bool woke = returned.WaitFor(1500);
    if (!woke) server.ReadExactly(big.size());  // so the writer can be joined
    writer.join();
    EXPECT_TRUE(woke) << "the cancel did not end the stalled write";
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_CANCELLED));
}

TEST(PipeConnection, ServiceClosingItsEndBreaksTheRead) {
    std::wstring name = sessiontest::UniquePipeName(L"broken");
    // Held by pointer so that the server end can be closed in the middle of the test.
    auto server = std::make_unique<RawServer>(name);
    RecordingOwner owner;
    auto conn = Held(owner.OpenPipe(name.c_str(), FALSE, nullptr, 0));
    ASSERT_TRUE(server->Accept());
    server.reset();
    DWORD code = CodeOf([&] {
        char b[4];
        DWORD n = 4;
        conn->Read(b, &n);
    });
    // Either code says that the other end is gone, so the test does not insist on one of them.
    EXPECT_TRUE(code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) << code;
}

TEST(PipeConnection, CloseTellsTheOwnerOnceAndBytesWrittenStayReadable) {
    std::wstring name = sessiontest::UniquePipeName(L"close");
    RawServer server(name);
    RecordingOwner owner;
    // Kept as a plain pointer because the test calls Close itself; Held would call it a second
    // time.
    CConnection* conn = owner.OpenPipe(name.c_str(), FALSE, nullptr, 0);
    ASSERT_TRUE(server.Accept());
    conn->WriteAll("last", 4);
    // WriteAll has already returned, so its bytes are in the pipe; the cancel and the close must
    // not take them back.
    conn->Cancel();
    conn->Close();
    EXPECT_EQ(owner.closes.load(), 1);
    // Only the address is compared, the connection itself is not used after Close.
    EXPECT_EQ(owner.last, conn);
    EXPECT_EQ(server.ReadExactly(4), "last");
}

TEST(PipeConnection, ConstructorsRefuseBadArguments) {
    RecordingOwner owner;
    struct Case {
        const char* name;
        // The construction is wrapped in a function so that it runs inside the try below.
        std::function<void()> make;
        // Tells which constructor refused. GetCurrentProcess returns a pseudo handle with the same
        // value as INVALID_HANDLE_VALUE, so both arguments of the first case are bad, and the
        // module shows that the owner is checked first.
        const wchar_t* module;
    } cases[] = {
        {"null owner", [] { CPipeConnection c(nullptr, GetCurrentProcess()); }, L"Connection"},
        {"invalid pipe", [&] { CPipeConnection c(&owner, INVALID_HANDLE_VALUE); }, L"PipeConnection"},
    };
    for (const Case& c : cases) {
        try {
            c.make();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (CValtException* e) {
            EXPECT_EQ(e->m_code, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.name;
            EXPECT_EQ(e->m_module, std::wstring(c.module)) << c.name;
            delete e;
        }
    }
}

}  // namespace
