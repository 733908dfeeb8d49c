// Reading and preparing real log files in the prefix's common application-data folder.
#pragma once

// Test helpers also serve DLL-only tests, which do not see the library's sources.
#include <winsock2.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

namespace logtest {

// Stateless helpers with which a test finds the log folder, plants files there, reads back what a
// logger wrote and inspects who may access it. Paths are built by plain concatenation, so the
// folder is returned with its trailing backslash. Text passes through raw bytes in both
// directions, which lets a test check byte order and line ends exactly. The security helpers work
// together: FileDacl supplies the list, WellKnown the SID, and Granted combines the two into an
// access mask.
inline std::wstring LogFolder() {
    wchar_t path[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
    std::wstring folder = std::wstring(path) + L"\\Morvane\\Kestrel 3\\";
    // Creates missing parent folders as well; the result is ignored because an existing folder
    // also reports an error code.
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    return folder;
}

// Whole file as bytes; other handles may keep it open.
inline std::vector<BYTE> ReadBytes(const std::wstring& path) {
    std::vector<BYTE> out;
    // All three share modes are given so that the open succeeds while a logger still has the file
    // open for writing.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    BYTE buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof(buf), &n, nullptr) && n > 0) out.insert(out.end(), buf, buf + n);
    CloseHandle(h);
    return out;
}

// UTF-16LE units to text (an odd last byte is ignored).
inline std::wstring FromUtf16Le(const std::vector<BYTE>& b) {
    std::wstring s;
    // Low byte first: 0x3A 0x04 becomes the unit 0x043A. Testing i + 1 also keeps an empty vector
    // out of the loop, where size() - 1 would wrap.
    for (size_t i = 0; i + 1 < b.size(); i += 2) s += static_cast<wchar_t>(b[i] | (b[i + 1] << 8));
    return s;
}

inline std::vector<BYTE> ToUtf16Le(const std::wstring& s) {
    std::vector<BYTE> b;
    for (wchar_t c : s) {
        // Mirrors FromUtf16Le and adds no byte order mark; a test that wants one puts U+FEFF into
        // the string.
        b.push_back(static_cast<BYTE>(c & 0xFF));
        b.push_back(static_cast<BYTE>(c >> 8));
    }
    return b;
}

inline std::wstring ReadText(const std::wstring& path) {
    return FromUtf16Le(ReadBytes(path));
}

inline bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline void WriteBytes(const std::wstring& path, const std::vector<BYTE>& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    // CREATE_ALWAYS has already dropped any earlier content, so an empty vector means a file of
    // length zero.
    if (!bytes.empty()) WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
}

// Names (without folder) matching a pattern, sorted.
inline std::vector<std::wstring> List(const std::wstring& pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(fd.cFileName);
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    // The search order depends on the file system; sorting makes results comparable. No match
    // gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

inline void DeleteMatching(const std::wstring& folder, const std::wstring& pattern) {
    // List has finished and closed its search before the first deletion, so deleting cannot
    // disturb the enumeration.
    for (const std::wstring& n : List(folder + pattern)) DeleteFileW((folder + n).c_str());
}

// Makes log text printable in test messages while line ends stay visible: "a\r\n" becomes "a~|",
// and other characters outside printable ASCII become '?'.
inline std::string Narrow(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s)
        out += (c >= 32 && c < 127) ? static_cast<char>(c) : (c == L'\r' ? '~' : c == L'\n' ? '|' : '?');
    return out;
}

// Access a DACL grants a SID, with generic rights mapped to file rights.
inline ACCESS_MASK Granted(PACL dacl, PSID sid) {
    GENERIC_MAPPING map = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    ACCESS_MASK mask = 0;
    ACL_SIZE_INFORMATION info = {};
    if (!dacl || !GetAclInformation(dacl, &info, sizeof(info), AclSizeInformation)) return 0;
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        // Only allow entries naming exactly this SID count; group membership is not resolved, and
        // deny entries were passed over above.
        if (!EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), sid)) continue;
        ACCESS_MASK m = allowed->Mask;
        // An entry may store GENERIC_READ where another stores the file rights it stands for;
        // after mapping both compare equal.
        MapGenericMask(&m, &map);
        mask |= m;
    }
    return mask;
}

// The returned SID lies in buf, which needs SECURITY_MAX_SID_SIZE bytes and must live as long as
// the pointer is used.
inline PSID WellKnown(WELL_KNOWN_SID_TYPE type, BYTE* buf) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    return CreateWellKnownSid(type, nullptr, buf, &size) ? reinterpret_cast<PSID>(buf) : nullptr;
}

// The DACL as the file system reports it for a file.
struct FileDacl {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Points into sd, so it must not be freed by itself or used after this object is gone.
    PACL dacl = nullptr;
    DWORD error = 0;
    explicit FileDacl(const std::wstring& path) {
        error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &sd);
    }
    ~FileDacl() {
        if (sd) LocalFree(sd);
    }
};

}  // namespace logtest
