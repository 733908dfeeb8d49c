// Puts a stand-in bridge where the library loads it from (the common
// program-files folder of this Wine prefix) with a data file beside it.
#pragma once

#include "common/WindowsLean.h"
#include "helpers/TestEnv.h"

#include <shlobj.h>

#include <string>

namespace tunneltest {

// Manages the bridge DLL and its data files on disk, and reads counters from the copy loaded in
// this process. The path ends in a backslash, so callers append names directly. InstallBridge
// creates the s3 subfolder that WriteBridgeFile needs, so it goes first.
inline std::wstring BridgeFolder() {
    wchar_t common[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, common, CSIDL_PROGRAM_FILES_COMMON, TRUE);
    return std::wstring(common) + L"\\Morvane\\Kestrel 3\\";
}

inline void MakeFolders(const std::wstring& path) {
    for (size_t i = 3; i < path.size(); ++i)
        if (path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

// variant: L"mvksaws" or L"mvksaws_nodeinit"; empty removes the bridge.
inline bool InstallBridge(const std::wstring& variant) {
    const std::wstring folder = BridgeFolder();
    MakeFolders(folder + L"s3\\");
    const std::wstring target = folder + L"mvksaws.dll";
    // A bridge that is already absent counts as removed.
    if (variant.empty()) return DeleteFileW(target.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
    const std::wstring source = testenv::BinaryDir() + L"\\bin\\" + variant + L".dll";
    return CopyFileW(source.c_str(), target.c_str(), FALSE) != FALSE;
}

inline bool WriteBridgeFile(const std::string& name, const std::string& bytes) {
    // Widens char by char, so names must be plain ASCII.
    const std::wstring path = BridgeFolder() + L"s3\\" + std::wstring(name.begin(), name.end());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == bytes.size();
}

struct BridgeStats {
    // Stays -1 when the bridge isn't loaded or lacks the export, which differs from a real count
    // of zero.
    LONG inits = -1, deinits = -1, objects = -1;
};

// A bridge not loaded (yet) has done nothing: all counts 0. -1 only when
// a loaded bridge cannot say.
inline BridgeStats ReadBridgeStats() {
    BridgeStats s;
    HMODULE m = GetModuleHandleW(L"mvksaws.dll");
    if (!m) return BridgeStats{0, 0, 0};
    using Fn = void(WINAPI*)(LONG*, LONG*, LONG*);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "MvksAwsStats")));
    if (fn) fn(&s.inits, &s.deinits, &s.objects);
    return s;
}

}  // namespace tunneltest
