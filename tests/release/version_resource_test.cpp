// The version resource of each shipped binary, read back as a host or an
// installer reads it: GetFileVersionInfoW and VerQueryValueW.
// MVKSAPI_RELEASE_BIN (a Unix path) names another folder to read, such as
// the bin folder of an unpacked package; else the build's own bin folder.
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One test parameter: a file name inside the bin folder and the type its fixed version block must
// state.
struct Binary {
    const wchar_t* file;
    DWORD fileType;
};

// Each name also yields the expected InternalName and the test's name suffix, both cut at the
// first dot, so the stems must differ from one another.
const Binary kShipped[] = {
    {L"mvksapi.dll", VFT_DLL},
    {L"ksnc.exe", VFT_APP},
    {L"ksdump.exe", VFT_APP},
    {L"sessionsvc.exe", VFT_APP},
};

std::wstring Widen(const char* text) { return std::wstring(text, text + strlen(text)); }

// A variable that is set but empty counts as unset and leads to the build's own folder.
std::wstring BinFolder() {
    const char* other = std::getenv("MVKSAPI_RELEASE_BIN");
    if (other && *other) return testenv::ToWindowsPath(other);
    return testenv::BinaryDir() + L"\\bin";
}

// SetUp loads the whole resource into data. VerQueryValueW returns pointers into that block, so
// data must stay unchanged while a test uses them.
class VersionResource : public ::testing::TestWithParam<Binary> {
protected:
    void SetUp() override {
        path = BinFolder() + L"\\" + GetParam().file;
        DWORD ignored = 0;
        // Size 0 means the call failed. The fatal assertion then ends SetUp, and the test body
        // does not run on an empty block.
        DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version resource in " << std::string(path.begin(), path.end())
                            << ", error " << GetLastError();
        data.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
    }

    // A string of the US English, Unicode table; "" when it is missing.
    std::wstring String(const wchar_t* name) {
        // The table key is language and code page in hex: 0409 is US English, 04B0 is 1200, the
        // same pair the Translation entry must hold.
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        wchar_t* value = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &chars) || value == nullptr)
            return std::wstring();
        return std::wstring(value);
    }

    std::wstring path;
    std::vector<BYTE> data;
};

TEST_P(VersionResource, FixedPartCarriesTheProjectVersionAndFileType) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
    ASSERT_GE(size, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Major sits in the high word and minor in the low one: 3.2 gives 0x00030002.
    const DWORD ms = (MVKS_EXPECT_MAJOR << 16) | MVKS_EXPECT_MINOR;
    // Patch takes the high word and the fourth number must be 0: patch 5 gives 0x00050000.
    const DWORD ls = static_cast<DWORD>(MVKS_EXPECT_PATCH) << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileType, GetParam().fileType);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    // Only flag bits that the mask declares valid count.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "no debug, pre-release or patched flags";
}

TEST_P(VersionResource, StringsNameCompanyProductVersionAndFile) {
    // Translation is an array of such 4-byte pairs; the first one is checked.
    struct {
        WORD language;
        WORD codePage;
    }* translation = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &size));
    ASSERT_GE(size, 4u);
    EXPECT_EQ(translation->language, 0x0409);
    EXPECT_EQ(translation->codePage, 1200);

    const std::wstring version = Widen(MVKS_EXPECT_VERSION);
    EXPECT_EQ(String(L"CompanyName"), L"Morvane");
    EXPECT_EQ(String(L"ProductName"), L"Kestrel 3");
    EXPECT_EQ(String(L"FileVersion"), version);
    EXPECT_EQ(String(L"ProductVersion"), version);
    EXPECT_EQ(String(L"OriginalFilename"), GetParam().file);
    std::wstring internal = GetParam().file;
    EXPECT_EQ(String(L"InternalName"), internal.substr(0, internal.find(L'.')));
    // A missing string comes back empty, so it fails here too.
    EXPECT_GE(String(L"FileDescription").size(), 10u);
    EXPECT_FALSE(String(L"LegalCopyright").empty());
}

INSTANTIATE_TEST_SUITE_P(Shipped, VersionResource, ::testing::ValuesIn(kShipped),
                         [](const ::testing::TestParamInfo<Binary>& info) {
                             // Test names may not contain a dot, so "ksnc.exe" becomes "ksnc".
                             std::wstring f = info.param.file;
                             return std::string(f.begin(), f.begin() + f.find(L'.'));
                         });

}  // namespace
