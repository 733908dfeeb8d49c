// Where the loader may look for the bridge's own dependencies: its folder
// and the system folder, never the current folder, PATH or the host's own
// folder. The bridge here imports mvksawsdep.dll; copies of it planted in
// the current folder (which is on PATH too) and beside this program must not
// be taken (the bridge then does not load), and the one beside the bridge
// must be. A process of its own: the bridge, once loaded, stays.
#include "CloudBridgeInstall.h"
#include "TunnelRig.h"

#include <vector>

using namespace tunneltest;
using namespace tunnelwire;

namespace {

const wchar_t kDependency[] = L"mvksawsdep.dll";

std::wstring DependencySource() { return testenv::BinaryDir() + L"\\bin\\bridge-dependency\\" + kDependency; }

std::wstring ModulePath(HMODULE m) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(m, path, MAX_PATH);
    return path;
}

bool SameFolder(const std::wstring& file, const std::wstring& folder) {
    const std::wstring dir = file.substr(0, file.find_last_of(L'\\') + 1);
    return CompareStringOrdinal(dir.c_str(), -1, folder.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The current folder, PATH and this program's folder hold planted copies
// while it lives.
class PlantedDependency {
public:
    PlantedDependency() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        m_folder = std::wstring(temp) + L"mvks-planted-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(m_folder.c_str(), nullptr);
        m_ok = CopyFileW(DependencySource().c_str(), (m_folder + kDependency).c_str(), FALSE) != FALSE;
        wchar_t self[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        m_besideProgram = std::wstring(self);
        m_besideProgram = m_besideProgram.substr(0, m_besideProgram.find_last_of(L'\\') + 1) + kDependency;
        m_ok = m_ok && CopyFileW(DependencySource().c_str(), m_besideProgram.c_str(), FALSE) != FALSE;
        std::vector<wchar_t> cwd(MAX_PATH);
        GetCurrentDirectoryW(MAX_PATH, cwd.data());
        m_cwd = cwd.data();
        std::vector<wchar_t> path(32768);
        GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
        m_path = path.data();
        m_ok = m_ok && SetCurrentDirectoryW(m_folder.c_str()) &&
               SetEnvironmentVariableW(L"PATH", (m_folder + L";" + m_path).c_str());
    }
    ~PlantedDependency() {
        SetCurrentDirectoryW(m_cwd.c_str());
        SetEnvironmentVariableW(L"PATH", m_path.c_str());
        DeleteFileW((m_folder + kDependency).c_str());
        RemoveDirectoryW(m_folder.c_str());
        DeleteFileW(m_besideProgram.c_str());
    }
    bool ok() const { return m_ok; }
    const std::wstring& Folder() const { return m_folder; }

private:
    std::wstring m_folder, m_cwd, m_path, m_besideProgram;
    bool m_ok = false;
};

class CloudSearch : public TunnelRig {};

TEST_F(CloudSearch, TheBridgesDependencyComesFromItsFolderNeverTheCurrentFolderPathOrTheHostsFolder) {
    const std::wstring besideBridge = BridgeFolder() + kDependency;
    DeleteFileW(besideBridge.c_str());
    ASSERT_TRUE(InstallBridge(L"mvksaws_dependent"));
    PlantedDependency planted;
    ASSERT_TRUE(planted.ok());
    const std::string config = Message(PROXYAPI_S3_CONFIG, 0, 1, 0, 0);

    // Only the planted copy exists: the bridge does not load.
    ASSERT_TRUE(service.SendToAll(config));
    ASSERT_TRUE(testenv::WaitFor([&] { return capture.Count(LOG_ERROR, L"AwsApi load error.") == 1; }, 5000))
        << "the bridge loaded with a planted copy";
    EXPECT_FALSE(manager->HasCloudStorage());
    EXPECT_EQ(GetModuleHandleW(kDependency), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"mvksaws.dll"), nullptr);

    // Beside the bridge: that one is taken.
    ASSERT_TRUE(CopyFileW(DependencySource().c_str(), besideBridge.c_str(), FALSE));
    ASSERT_TRUE(service.SendToAll(config));
    ASSERT_TRUE(testenv::WaitFor([&] { return manager->HasCloudStorage(); }, 5000));
    HMODULE dependency = GetModuleHandleW(kDependency);
    ASSERT_NE(dependency, nullptr);
    const std::wstring loaded = ModulePath(dependency);
    EXPECT_TRUE(SameFolder(loaded, BridgeFolder())) << std::string(loaded.begin(), loaded.end());
    EXPECT_FALSE(SameFolder(loaded, planted.Folder()));
}

}  // namespace
