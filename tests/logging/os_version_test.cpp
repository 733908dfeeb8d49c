// The log header's name of the Windows version, for systems this machine is
// not: every name and edition row, and the parts after them.
#include "logging/OsVersion.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds made-up version facts to FormatOsVersionText and compares the whole text it returns. Each
// row of the table holds the inputs for one system and the exact text expected; the first test
// copies a row into a zeroed OsVersionFacts, formats it and compares. The second test leaves the
// table aside and checks what happens when the text does not fit its buffer.
struct Case {
    DWORD major, minor;
    BYTE product;
    WORD suite;
    WORD arch;
    bool serverR2;
    const wchar_t* servicePack;
    const wchar_t* expected;
};

const BYTE kWs = VER_NT_WORKSTATION;
const BYTE kSrv = VER_NT_SERVER;
const WORD kX86 = PROCESSOR_ARCHITECTURE_INTEL;
const WORD kX64 = PROCESSOR_ARCHITECTURE_AMD64;
const WORD kIa64 = PROCESSOR_ARCHITECTURE_IA64;

const Case kCases[] = {
    {6, 1, kWs, 0, kX64, false, L"Service Pack 1", L"Windows 7  Service Pack 1 (build 1234), 64-bit"},
    {6, 1, kSrv, 0, kX64, false, L"", L"Windows Server 2008 R2  (build 1234), 64-bit"},
    {6, 0, kWs, 0, kX86, false, L"", L"Windows Vista  (build 1234), 32-bit"},
    {6, 0, kSrv, 0, kX86, false, L"", L"Windows Server 2008  (build 1234), 32-bit"},
    {6, 2, kWs, 0, kIa64, false, L"", L"Windows 8  (build 1234)"},
    {6, 2, kSrv, 0, kX64, false, L"", L"Windows Server 2012  (build 1234), 64-bit"},
    {6, 3, kWs, 0, kX64, false, L"", L" (build 1234), 64-bit"},
    {10, 0, kWs, 0, kX86, false, L"", L" (build 1234), 32-bit"},
    {5, 2, kSrv, VER_SUITE_ENTERPRISE, kX86, true, L"", L"Windows Server 2003 R2, Enterprise Edition (build 1234)"},
    {5, 2, kSrv, 0x2000, kX86, false, L"", L"Windows Storage Server 2003Standard Edition (build 1234)"},
    {5, 2, kSrv, 0x8000, kX86, false, L"", L"Windows Home ServerStandard Edition (build 1234)"},
    {5, 2, kWs, 0, kX64, false, L"", L"Windows XP Professional x64 Edition (build 1234)"},
    {5, 2, kSrv, VER_SUITE_DATACENTER, kIa64, false, L"", L"Windows Server 2003, Datacenter Edition for Itanium-based Systems (build 1234)"},
    {5, 2, kSrv, VER_SUITE_ENTERPRISE, kIa64, false, L"", L"Windows Server 2003, Enterprise Edition for Itanium-based Systems (build 1234)"},
    {5, 2, kSrv, 0, kIa64, false, L"", L"Windows Server 2003,  (build 1234)"},
    {5, 2, kSrv, VER_SUITE_DATACENTER, kX64, false, L"", L"Windows Server 2003, Datacenter x64 Edition (build 1234)"},
    {5, 2, kSrv, VER_SUITE_ENTERPRISE, kX64, false, L"", L"Windows Server 2003, Enterprise x64 Edition (build 1234)"},
    {5, 2, kSrv, 0, kX64, false, L"", L"Windows Server 2003, Standard x64 Edition (build 1234)"},
    {5, 2, kSrv, 0x4000 | VER_SUITE_DATACENTER, kX86, false, L"", L"Windows Server 2003, Compute Cluster Edition (build 1234)"},
    {5, 2, kSrv, VER_SUITE_DATACENTER, kX86, false, L"", L"Windows Server 2003, Datacenter Edition (build 1234)"},
    {5, 2, kSrv, VER_SUITE_BLADE, kX86, false, L"", L"Windows Server 2003, Web Edition (build 1234)"},
    {5, 2, kSrv, 0, kX86, false, L"Service Pack 2", L"Windows Server 2003, Standard Edition Service Pack 2 (build 1234)"},
    {5, 1, kWs, VER_SUITE_PERSONAL, kX86, false, L"", L"Windows XP Home Edition (build 1234)"},
    {5, 1, kWs, 0, kX86, false, L"Service Pack 3", L"Windows XP Professional Service Pack 3 (build 1234)"},
    {5, 0, kWs, VER_SUITE_DATACENTER, kX86, false, L"", L"Windows 2000 Professional (build 1234)"},
    {5, 0, kSrv, VER_SUITE_DATACENTER, kX86, false, L"", L"Windows 2000 Datacenter Server (build 1234)"},
    {5, 0, kSrv, VER_SUITE_ENTERPRISE, kX86, false, L"", L"Windows 2000 Advanced Server (build 1234)"},
    {5, 0, kSrv, 0, kX86, false, L"", L"Windows 2000 Server (build 1234)"},
    {4, 0, kWs, 0, kX86, false, L"", L""},
};

TEST(OsVersionText, EachSystemGetsItsNameEditionServicePackBuildAndWidth) {
    for (const Case& c : kCases) {
        // Zeroed for each row, so nothing of the previous row, such as its service pack, carries
        // over.
        OsVersionFacts f = {};
        f.version.dwPlatformId = VER_PLATFORM_WIN32_NT;
        f.version.dwMajorVersion = c.major;
        f.version.dwMinorVersion = c.minor;
        f.version.dwBuildNumber = 1234;
        f.version.wProductType = c.product;
        f.version.wSuiteMask = c.suite;
        // szCSDVersion has 128 characters; copying at most 127 leaves the zeroed last one as
        // terminator.
        wcsncpy(f.version.szCSDVersion, c.servicePack, 127);
        f.architecture = c.arch;
        f.serverR2 = c.serverR2;
        // Left unset, so the 4.0 row passes only if the formatter writes a terminator even when it
        // has nothing to say.
        wchar_t text[256];
        FormatOsVersionText(f, text, 256);
        EXPECT_EQ(std::wstring(text), c.expected) << c.major << "." << c.minor << " product " << int(c.product)
                                                  << " suite " << c.suite << " arch " << c.arch;
    }
}

TEST(OsVersionText, ATextIsCutToItsRoomAndTerminated) {
    OsVersionFacts f = {};
    f.version.dwPlatformId = VER_PLATFORM_WIN32_NT;
    f.version.dwMajorVersion = 6;
    f.version.dwMinorVersion = 1;
    f.version.wProductType = VER_NT_WORKSTATION;
    f.architecture = PROCESSOR_ARCHITECTURE_AMD64;
    wchar_t text[8];
    // Fills the whole array with a mark, so that a write past the stated room shows up.
    wmemset(text, L'#', 8);
    // The room given is 5 of the 8 elements and includes the terminator: "Windows 7" is cut to the
    // four characters "Wind", with the terminator in text[4].
    FormatOsVersionText(f, text, 5);
    EXPECT_EQ(std::wstring(text), L"Wind");
    // The first element beyond the room must still hold the mark.
    EXPECT_EQ(text[5], L'#');
}

}  // namespace
