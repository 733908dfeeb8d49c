// Where the library looks for its files and settings when it runs under
// WoW64, as on most hosts (scripts/test's 64-bit prefix), and in a 32-bit
// prefix: the bridge in the 32-bit common program-files folder, settings in
// the registry's 32-bit view, logs in the common application-data folder,
// which WoW64 leaves alone.
#include "common/OwnedRegKey.h"
#include "datadump/DataLog.h"
#include "tunnels/CloudBridge.h"
#include "tunnels/CloudBridgeInstall.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <string>

namespace {

bool UnderWow64() {
    BOOL wow = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow) && wow;
}

std::wstring Env(const wchar_t* name) {
    wchar_t buf[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

bool Contains(const std::wstring& s, const wchar_t* part) { return s.find(part) != std::wstring::npos; }

// A value in one view of HKLM under a key of this test's own.
const wchar_t kKey[] = L"Software\\Morvane\\Kestrel 3 view test";

bool SetDumpSwitch(REGSAM view, DWORD value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key, nullptr) != 0)
        return false;
    OwnedRegKey held(key);
    return RegSetValueExW(key, L"DumpNetworkData", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof(value)) == 0;
}

void DeleteKeyIn(REGSAM view) { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey, view, 0); }

bool DumpSwitchSeenByLibrary() {
    DumpEnvironment env;
    env.keyPath = kKey;
    CDataLog log(env);
    return log.IsEnabled();
}

}  // namespace

// Under WoW64 the 32-bit program-files folders are the "(x86)" ones.
TEST(Wow64Views, TheBridgeIsLookedForInThe32BitCommonFiles) {
    const std::wstring folder = tunneltest::BridgeFolder();
    const std::wstring common = Env(L"CommonProgramFiles");
    ASSERT_FALSE(common.empty());
    EXPECT_EQ(folder.rfind(common + L"\\", 0), 0u) << Narrow(folder);
    const std::wstring native = Env(L"CommonProgramW6432");
    if (UnderWow64()) {
        EXPECT_TRUE(Contains(common, L"Program Files (x86)")) << Narrow(common);
        // A bridge only in the 64-bit folder is not loaded.
        ASSERT_FALSE(native.empty());
        const std::wstring nativeFolder = native + L"\\Morvane\\Kestrel 3\\";
        tunneltest::MakeFolders(nativeFolder);
        const std::wstring source = testenv::BinaryDir() + L"\\bin\\mvksaws.dll";
        ASSERT_TRUE(CopyFileW(source.c_str(), (nativeFolder + L"mvksaws.dll").c_str(), FALSE));
        ASSERT_TRUE(tunneltest::InstallBridge(L""));
        EXPECT_FALSE(LoadAwsApi()) << "loaded a bridge from " << Narrow(nativeFolder);
        DeleteFileW((nativeFolder + L"mvksaws.dll").c_str());
    } else {
        EXPECT_FALSE(Contains(common, L"(x86)")) << Narrow(common);
    }
    const LONG loads = AwsApiLoadCount();
    ASSERT_TRUE(tunneltest::InstallBridge(L"mvksaws"));
    EXPECT_TRUE(LoadAwsApi()) << "no bridge loaded from " << Narrow(folder);
    EXPECT_EQ(AwsApiLoadCount(), loads + 1);
    AwsDeinitIfLoaded();
}

// Settings come from the registry view of a 32-bit program: under WoW64 the
// 32-bit view (WOW6432Node), not the 64-bit one.
TEST(Wow64Views, SettingsAreReadFromThe32BitRegistryView) {
    DeleteKeyIn(KEY_WOW64_32KEY);
    DeleteKeyIn(KEY_WOW64_64KEY);
    if (UnderWow64()) {
        ASSERT_TRUE(SetDumpSwitch(KEY_WOW64_64KEY, 1));
        EXPECT_FALSE(DumpSwitchSeenByLibrary()) << "the switch was read from the 64-bit view";
        // The 32-bit view's own key is under WOW6432Node of the 64-bit view.
        ASSERT_TRUE(SetDumpSwitch(KEY_WOW64_32KEY, 1));
        HKEY node = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\WOW6432Node\\Morvane\\Kestrel 3 view test", 0,
                                KEY_READ | KEY_WOW64_64KEY, &node),
                  0);
        OwnedRegKey held(node);
    } else {
        ASSERT_TRUE(SetDumpSwitch(0, 1));
    }
    EXPECT_TRUE(DumpSwitchSeenByLibrary());
    DeleteKeyIn(KEY_WOW64_32KEY);
    DeleteKeyIn(KEY_WOW64_64KEY);
}

// Logs go to the common application-data folder, the same for 32- and
// 64-bit programs.
TEST(Wow64Views, LogsGoToTheCommonApplicationDataFolder) {
    wchar_t path[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)));
    const std::wstring data = Env(L"ProgramData");
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(std::wstring(path), data);
    EXPECT_FALSE(Contains(data, L"(x86)")) << Narrow(data);
}
