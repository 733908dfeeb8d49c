/*
 * Describes the running Windows in one line of text, written into the caller's buffer.
 * GetOsVersionText asks the system for its version and processor, picks a product name by major
 * and minor number, then adds service pack, build number and, from major version 6 on, the
 * bitness. Each piece goes through an Appender, so the order of the Add calls is the order of the
 * text. All state is local to the call.
 */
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

// The first matching suite bit wins, so a mask with both the datacenter and the enterprise bit
// gives Datacenter. On Itanium, a mask with neither adds nothing.
void AppendServer2003Edition(Appender& out, const OSVERSIONINFOEXW& v, WORD arch) {
    if (arch == PROCESSOR_ARCHITECTURE_IA64) {
        if (v.wSuiteMask & VER_SUITE_DATACENTER)
            out.Add(L"Datacenter Edition for Itanium-based Systems");
        else if (v.wSuiteMask & VER_SUITE_ENTERPRISE)
            out.Add(L"Enterprise Edition for Itanium-based Systems");
    } else if (arch == PROCESSOR_ARCHITECTURE_AMD64) {
        if (v.wSuiteMask & VER_SUITE_DATACENTER)
            out.Add(L"Datacenter x64 Edition");
        else if (v.wSuiteMask & VER_SUITE_ENTERPRISE)
            out.Add(L"Enterprise x64 Edition");
        else
            out.Add(L"Standard x64 Edition");
    } else {
        if (v.wSuiteMask & kSuiteComputeServer)
            out.Add(L"Compute Cluster Edition");
        else if (v.wSuiteMask & VER_SUITE_DATACENTER)
            out.Add(L"Datacenter Edition");
        else if (v.wSuiteMask & VER_SUITE_ENTERPRISE)
            out.Add(L"Enterprise Edition");
        else if (v.wSuiteMask & VER_SUITE_BLADE)
            out.Add(L"Web Edition");
        else
            out.Add(L"Standard Edition");
    }
}

}  // namespace

void GetOsVersionText(wchar_t* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return;
    Appender out(buffer, capacity);

    OSVERSIONINFOEXW v = {};
    // The size tells GetVersionExW that the extended structure is passed; suite mask and product
    // type exist only there.
    v.dwOSVersionInfoSize = sizeof(v);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v))) {
        out.Add(L"GetVersionEx failed.");
        return;
    }
#pragma GCC diagnostic pop

    SYSTEM_INFO si = {};
    typedef void(WINAPI * NativeInfoFn)(LPSYSTEM_INFO);
    // Looked up at run time, with GetSystemInfo as the fallback. In a 32-bit process on 64-bit
    // Windows, GetSystemInfo reports the emulated x86 processor, which would turn the bitness into
    // 32-bit.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    NativeInfoFn native =
        kernel ? reinterpret_cast<NativeInfoFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")))
               : nullptr;
    if (native)
        native(&si);
    else
        GetSystemInfo(&si);
    WORD arch = si.wProcessorArchitecture;

    // Leaves an empty string, without even a build number.
    if (v.dwPlatformId != VER_PLATFORM_WIN32_NT || v.dwMajorVersion < 5) return;
    // Domain controllers have a product type of their own and count as servers here.
    bool workstation = v.wProductType == VER_NT_WORKSTATION;

    if (v.dwMajorVersion == 6) {
        if (v.dwMinorVersion == 0)
            out.Add(workstation ? L"Windows Vista " : L"Windows Server 2008 ");
        else if (v.dwMinorVersion == 1)
            out.Add(workstation ? L"Windows 7 " : L"Windows Server 2008 R2 ");
        else if (v.dwMinorVersion == 2)
            out.Add(workstation ? L"Windows 8 " : L"Windows Server 2012 ");
    } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 2) {
        // Version 5.2 is shared by several products, so metric, suite bits and processor must tell
        // them apart.
        if (GetSystemMetrics(SM_SERVERR2))
            out.Add(L"Windows Server 2003 R2, ");
        else if (v.wSuiteMask & kSuiteStorageServer)
            out.Add(L"Windows Storage Server 2003");
        else if (v.wSuiteMask & kSuiteHomeServer)
            out.Add(L"Windows Home Server");
        else if (workstation && arch == PROCESSOR_ARCHITECTURE_AMD64)
            out.Add(L"Windows XP Professional x64 Edition");
        else
            out.Add(L"Windows Server 2003, ");
        if (!workstation) AppendServer2003Edition(out, v, arch);
    } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 1) {
        out.Add(L"Windows XP ");
        out.Add((v.wSuiteMask & VER_SUITE_PERSONAL) ? L"Home Edition" : L"Professional");
    } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 0) {
        out.Add(L"Windows 2000 ");
        if (workstation)
            out.Add(L"Professional");
        else if (v.wSuiteMask & VER_SUITE_DATACENTER)
            out.Add(L"Datacenter Server");
        else if (v.wSuiteMask & VER_SUITE_ENTERPRISE)
            out.Add(L"Advanced Server");
        else
            out.Add(L"Server");
    }

    if (v.szCSDVersion[0]) {
        out.Add(L" ");
        out.Add(v.szCSDVersion);
    }
    wchar_t build[32];
    // _snwprintf writes no terminator when the text fills its limit, hence the null set by hand.
    // The longest result, " (build 4294967295)", takes 19 units.
    _snwprintf(build, 31, L" (build %u)", static_cast<unsigned>(v.dwBuildNumber));
    build[31] = 0;
    out.Add(build);
    if (v.dwMajorVersion >= 6) {
        if (arch == PROCESSOR_ARCHITECTURE_AMD64)
            out.Add(L", 64-bit");
        else if (arch == PROCESSOR_ARCHITECTURE_INTEL)
            out.Add(L", 32-bit");
    }
}
