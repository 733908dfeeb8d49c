#include "helpers/TlsPeer.h"

#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string EnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

bool WriteText(const std::wstring& path, const std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // Empty text skips the write and leaves an empty file; written stays 0, which matches the
    // size.
    BOOL ok = text.empty() || WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == text.size();
}

// Starts a Linux program; Wine hands back no handles for it.
bool RunUnix(const std::wstring& program, const std::wstring& args) {
    // CreateProcessW may modify the command line it is given, so it gets a writable string of its
    // own.
    std::wstring cmd = L"\"" + program + L"\" " + args;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(program.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    // For a Linux program Wine sets no process handle and leaves the thread
    // fields unset: closing that "handle" would close whatever handle of ours
    // happens to have the same value.
    if (pi.hProcess) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    return true;
}

// Widens one char at a time without decoding, so it suits ASCII text.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

// The destructor deletes these by name. RemoveDirectoryW removes only an empty folder, so a new
// file in the peer's folder has to be added here.
const char* const kPeerFiles[] = {"args", "stdin", "stdout", "stderr", "pid", "rc"};

TlsPeer::~TlsPeer() {
    Stop();
    // A failing test keeps the peer's folder for a look afterwards.
    if (!m_started || Running() || ::testing::Test::HasFailure()) return;
    for (const char* f : kPeerFiles) DeleteFileW(WinPath(f).c_str());
    RemoveDirectoryW(WinPath("").c_str());
}

std::wstring TlsPeer::WinPath(const char* name) const { return testenv::ToWindowsPath(m_dir + "/" + name); }

// A file that is absent or not yet written reads as an empty string. Start and Running depend on
// that.
std::string TlsPeer::ReadFile(const char* name) const {
    std::ifstream in(WinPath(name).c_str(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool TlsPeer::Start(const std::vector<std::string>& args, const std::string& stdinText) {
    static LONG counter = 0;
    std::ostringstream dir;
    // Wine reuses process ids from one run to the next; the clock keeps names apart.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    dir << EnvOr("MVKSAPI_BINARY_DIR", ".") << "/tls-peers/" << GetCurrentProcessId() << "-" << now.QuadPart << "-"
        << InterlockedIncrement(&counter);
    m_dir = dir.str();
    CreateDirectoryW(testenv::ToWindowsPath(EnvOr("MVKSAPI_BINARY_DIR", ".") + "/tls-peers").c_str(), nullptr);
    if (!CreateDirectoryW(WinPath("").c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    std::string argText;
    // One argument per line in a file avoids command-line quoting, but an argument must not
    // contain a line break.
    for (const std::string& a : args) argText += a + "\n";
    if (!WriteText(WinPath("args"), argText) || !WriteText(WinPath("stdin"), stdinText)) return false;
    if (!RunUnix(L"Z:\\bin\\bash", Widen(Script()) + L" " + Widen(m_dir))) return false;
    // Set as soon as the launch works, so that the destructor still stops a peer whose pid file
    // did not show up in time.
    m_started = true;
    return testenv::WaitFor([&] { return !ReadFile("pid").empty(); }, 10000);
}

unsigned short TlsPeer::StartServer(const std::vector<std::string>& extra, const std::string& host) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        unsigned short port = testenv::FreeTcpPort();
        std::vector<std::string> args = {"s_server", "-accept", host + ":" + std::to_string(port), "-naccept", "1",
                                         "-rev"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!Start(args)) return 0;
        if (WaitAccepting(15000)) return port;
        Stop();
    }
    return 0;
}

bool TlsPeer::WaitAccepting(unsigned timeoutMs) {
    // The wait also ends when the peer exits, which saves sitting out the timeout after a failed
    // bind. The second Running check tells that exit from a server that is ready.
    return testenv::WaitFor([&] { return Stdout().find("ACCEPT") != std::string::npos || !Running(); }, timeoutMs) &&
           Running();
}

bool TlsPeer::Running() const { return m_started && ReadFile("rc").empty(); }

// False means not started or still running, and rc is then left untouched.
bool TlsPeer::WaitExit(unsigned timeoutMs, int* rc) {
    if (!m_started) return false;
    if (!testenv::WaitFor([&] { return !Running(); }, timeoutMs)) return false;
    if (rc) *rc = std::atoi(ReadFile("rc").c_str());
    return true;
}

// Does nothing for a peer that was not started or has ended. The stop request is a second run of
// the script on the same folder, so the end still has to be awaited through the rc file. m_started
// stays true, which keeps the output readable and lets the destructor delete the folder.
void TlsPeer::Stop() {
    if (!Running()) return;
    if (RunUnix(L"Z:\\bin\\bash", Widen(Script()) + L" " + Widen(m_dir) + L" stop")) WaitExit(10000);
}

std::string TlsPeer::Script() { return EnvOr("MVKSAPI_SOURCE_DIR", ".") + "/tests/tcp/tls_peer.sh"; }

std::string TlsPeer::Stdout() const { return ReadFile("stdout"); }
std::string TlsPeer::Stderr() const { return ReadFile("stderr"); }

std::string TlsPeer::Describe() const {
    return "peer folder " + m_dir + "\n--- stdout:\n" + Stdout() + "\n--- stderr:\n" + Stderr();
}
