#include "tcp/SslKeyLog.h"

#include "common/OwnedHandle.h"
#include "common/OwnedLocalMemory.h"
#include "common/OwnedRegKey.h"
#include "logging/Logger.h"
#include "logging/ProtectedFileSddl.h"

#include <openssl/ssl.h>
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t kValueName[] = L"SslKeyLogFile";
// The terminating zero included.
const size_t kMaxPathUnits = 1024;

// Written only by KsInit and KsCleanUp, while no session runs; the
// callbacks of sessions of the same init read them.
std::atomic<bool> s_on{false};
wchar_t s_path[kMaxPathUnits + 1] = {};
std::vector<BYTE> s_descriptor;  // self-relative, for the file when it is created
// What was said once per process.
std::wstring s_announced;
std::atomic<bool> s_openFailureLogged{false};

// "C:\..." or "\\server\..." : a relative path would follow the host's
// current folder.
bool IsFullPath(const wchar_t* p) {
    if (p[0] == L'\\' && p[1] == L'\\') return p[2] != 0;
    return ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' && p[2] == L'\\';
}

bool MakeDescriptor() {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ProtectedFileSddl().c_str(), SDDL_REVISION_1, &sd,
                                                              &size))
        return false;
    OwnedLocalMemory owned(sd);
    s_descriptor.assign(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + size);
    return true;
}

// One line a call, appended whole: every session's thread may write at once.
void WriteLine(const SSL*, const char* line) {
    if (!s_on.load(std::memory_order_acquire) || line == nullptr) return;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), s_descriptor.data(), FALSE};
    OwnedHandle file(CreateFileW(s_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD code = GetLastError();
        if (!s_openFailureLogged.exchange(true))
            LogMessage(g_pLogger, LOG_ERROR, L"CSslLayer::KeyLog: Failed to open %s. dwLastError=%u", s_path, code);
        return;
    }
    std::string text(line);
    text += '\n';
    DWORD written = 0;
    WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

void SslKeyLogStart(HKEY root, const wchar_t* keyPath) {
    SslKeyLogStop();
    HKEY raw = nullptr;
    if (RegOpenKeyExW(root, keyPath, 0, KEY_READ, &raw) != ERROR_SUCCESS) return;
    OwnedRegKey key(raw);
    DWORD type = 0;
    DWORD size = 0;
    LONG r = RegQueryValueExW(key.get(), kValueName, nullptr, &type, nullptr, &size);
    if (r == ERROR_FILE_NOT_FOUND) return;
    if (r != ERROR_SUCCESS || type != REG_SZ || size > kMaxPathUnits * sizeof(wchar_t)) {
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CSslLayer::KeyLog: %s under HKLM\\%s is not a path (a string of at most %u characters); no TLS "
                   L"keys are written. dwLastError=%u",
                   kValueName, keyPath, static_cast<unsigned>(kMaxPathUnits - 1), static_cast<DWORD>(r));
        return;
    }
    wchar_t path[kMaxPathUnits + 1] = {};
    size = kMaxPathUnits * sizeof(wchar_t);
    r = RegQueryValueExW(key.get(), kValueName, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    if (r != ERROR_SUCCESS || type != REG_SZ) return;
    if (path[0] == 0) return;  // empty: off
    if (!IsFullPath(path)) {
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CSslLayer::KeyLog: %s=%s is not a full path; no TLS keys are written.", kValueName, path);
        return;
    }
    if (!MakeDescriptor()) {
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CSslLayer::KeyLog: Failed to make the key file's descriptor; no TLS keys are written. "
                   L"dwLastError=%u",
                   GetLastError());
        return;
    }
    wcsncpy(s_path, path, kMaxPathUnits);
    s_openFailureLogged.store(false);
    s_on.store(true, std::memory_order_release);
    if (s_announced != s_path) {
        s_announced = s_path;
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CSslLayer::KeyLog: the secrets of every TLS session are written to %s (%s): anyone who can "
                   L"read that file can decrypt this process's TLS traffic",
                   s_path, kValueName);
    }
}

void SslKeyLogStop() {
    s_on.store(false, std::memory_order_release);
    s_path[0] = 0;
}

void SslKeyLogAttach(SSL_CTX* ctx) {
    if (s_on.load(std::memory_order_acquire)) SSL_CTX_set_keylog_callback(ctx, WriteLine);
}

const wchar_t* SslKeyLogPath() { return s_on.load(std::memory_order_acquire) ? s_path : L""; }
