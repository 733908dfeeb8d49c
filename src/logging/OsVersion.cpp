#include "logging/OsVersion.h"

#include <cwchar>

namespace {

class Appender {
public:
    Appender(wchar_t* buffer, size_t capacity) : m_buf(buffer), m_cap(capacity) {
        if (m_cap) m_buf[0] = 0;
    }
    // Cuts silently at the capacity and keeps the text terminated: with a capacity of 8, "Windows
    // 7 " is stored as the 7 units "Windows" plus the null.
    void Add(const wchar_t* s) {
        while (*s && m_len + 1 < m_cap) m_buf[m_len++] = *s++;
        if (m_cap) m_buf[m_len] = 0;
    }

private:
    wchar_t* m_buf;
    size_t m_cap;
    size_t m_len = 0;
};

const WORD kSuiteStorageServer = 0x2000;
const WORD kSuiteHomeServer = 0x8000;
const WORD kSuiteComputeServer = 0x4000;
const WORD kAnyArch = 0xFFFF;

enum Product { kAnyProduct, kWorkstation, kServer };

// One row: the first that matches a system gives its text. A suite of 0
// matches any suite mask; a row with an empty text ends the search with nothing.
struct Row {
    DWORD major, minor;
    Product product;
    bool serverR2;
    WORD suite;
    WORD arch;
    const wchar_t* text;
};

const Row kNames[] = {
    {6, 0, kWorkstation, false, 0, kAnyArch, L"Windows Vista "},
    {6, 0, kServer, false, 0, kAnyArch, L"Windows Server 2008 "},
    {6, 1, kWorkstation, false, 0, kAnyArch, L"Windows 7 "},
    {6, 1, kServer, false, 0, kAnyArch, L"Windows Server 2008 R2 "},
    {6, 2, kWorkstation, false, 0, kAnyArch, L"Windows 8 "},
    {6, 2, kServer, false, 0, kAnyArch, L"Windows Server 2012 "},
    {5, 2, kAnyProduct, true, 0, kAnyArch, L"Windows Server 2003 R2, "},
    {5, 2, kAnyProduct, false, kSuiteStorageServer, kAnyArch, L"Windows Storage Server 2003"},
    {5, 2, kAnyProduct, false, kSuiteHomeServer, kAnyArch, L"Windows Home Server"},
    {5, 2, kWorkstation, false, 0, PROCESSOR_ARCHITECTURE_AMD64, L"Windows XP Professional x64 Edition"},
    {5, 2, kAnyProduct, false, 0, kAnyArch, L"Windows Server 2003, "},
    {5, 1, kAnyProduct, false, 0, kAnyArch, L"Windows XP "},
    {5, 0, kAnyProduct, false, 0, kAnyArch, L"Windows 2000 "},
};

const Row kEditions[] = {
    {5, 2, kServer, false, VER_SUITE_DATACENTER, PROCESSOR_ARCHITECTURE_IA64,
     L"Datacenter Edition for Itanium-based Systems"},
    {5, 2, kServer, false, VER_SUITE_ENTERPRISE, PROCESSOR_ARCHITECTURE_IA64,
     L"Enterprise Edition for Itanium-based Systems"},
    {5, 2, kServer, false, 0, PROCESSOR_ARCHITECTURE_IA64, L""},
    {5, 2, kServer, false, VER_SUITE_DATACENTER, PROCESSOR_ARCHITECTURE_AMD64, L"Datacenter x64 Edition"},
    {5, 2, kServer, false, VER_SUITE_ENTERPRISE, PROCESSOR_ARCHITECTURE_AMD64, L"Enterprise x64 Edition"},
    {5, 2, kServer, false, 0, PROCESSOR_ARCHITECTURE_AMD64, L"Standard x64 Edition"},
    {5, 2, kServer, false, kSuiteComputeServer, kAnyArch, L"Compute Cluster Edition"},
    {5, 2, kServer, false, VER_SUITE_DATACENTER, kAnyArch, L"Datacenter Edition"},
    {5, 2, kServer, false, VER_SUITE_ENTERPRISE, kAnyArch, L"Enterprise Edition"},
    {5, 2, kServer, false, VER_SUITE_BLADE, kAnyArch, L"Web Edition"},
    {5, 2, kServer, false, 0, kAnyArch, L"Standard Edition"},
    {5, 1, kAnyProduct, false, VER_SUITE_PERSONAL, kAnyArch, L"Home Edition"},
    {5, 1, kAnyProduct, false, 0, kAnyArch, L"Professional"},
    {5, 0, kWorkstation, false, 0, kAnyArch, L"Professional"},
    {5, 0, kAnyProduct, false, VER_SUITE_DATACENTER, kAnyArch, L"Datacenter Server"},
    {5, 0, kAnyProduct, false, VER_SUITE_ENTERPRISE, kAnyArch, L"Advanced Server"},
    {5, 0, kAnyProduct, false, 0, kAnyArch, L"Server"},
};

bool Matches(const Row& row, const OsVersionFacts& f) {
    const OSVERSIONINFOEXW& v = f.version;
    const bool workstation = v.wProductType == VER_NT_WORKSTATION;
    return row.major == v.dwMajorVersion && row.minor == v.dwMinorVersion &&
           (row.product == kAnyProduct || (row.product == kWorkstation) == workstation) &&
           (!row.serverR2 || f.serverR2) && (row.suite == 0 || (v.wSuiteMask & row.suite) != 0) &&
           (row.arch == kAnyArch || row.arch == f.architecture);
}

template <size_t N>
void AddFirstMatch(const Row (&rows)[N], const OsVersionFacts& f, Appender& out) {
    for (const Row& row : rows) {
        if (!Matches(row, f)) continue;
        out.Add(row.text);
        return;
    }
}

}  // namespace

void FormatOsVersionText(const OsVersionFacts& f, wchar_t* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return;
    Appender out(buffer, capacity);
    const OSVERSIONINFOEXW& v = f.version;
    if (v.dwPlatformId != VER_PLATFORM_WIN32_NT || v.dwMajorVersion < 5) return;
    AddFirstMatch(kNames, f, out);
    AddFirstMatch(kEditions, f, out);
    if (v.szCSDVersion[0]) {
        out.Add(L" ");
        out.Add(v.szCSDVersion);
    }
    wchar_t build[32];
    _snwprintf(build, 31, L" (build %u)", static_cast<unsigned>(v.dwBuildNumber));
    build[31] = 0;
    out.Add(build);
    if (v.dwMajorVersion >= 6) {
        if (f.architecture == PROCESSOR_ARCHITECTURE_AMD64)
            out.Add(L", 64-bit");
        else if (f.architecture == PROCESSOR_ARCHITECTURE_INTEL)
            out.Add(L", 32-bit");
    }
}

void GetOsVersionText(wchar_t* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return;
    OsVersionFacts f = {};
    f.version.dwOSVersionInfoSize = sizeof(f.version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&f.version))) {
        Appender(buffer, capacity).Add(L"GetVersionEx failed.");
        return;
    }
#pragma GCC diagnostic pop

    SYSTEM_INFO si = {};
    typedef void(WINAPI * NativeInfoFn)(LPSYSTEM_INFO);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    NativeInfoFn native =
        kernel ? reinterpret_cast<NativeInfoFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")))
               : nullptr;
    if (native)
        native(&si);
    else
        GetSystemInfo(&si);
    f.architecture = si.wProcessorArchitecture;
    // Asked only where it decides the name, as before.
    f.serverR2 = f.version.dwMajorVersion == 5 && f.version.dwMinorVersion == 2 && GetSystemMetrics(SM_SERVERR2) != 0;
    FormatOsVersionText(f, buffer, capacity);
}
