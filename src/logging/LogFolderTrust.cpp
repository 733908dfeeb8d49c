#include "logging/LogFolderTrust.h"

#include "common/OwnedHandle.h"
#include "common/OwnedLocalMemory.h"
#include "logging/ProtectedFileSddl.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

namespace logtrust {

namespace {

bool IsAllowedOwner(PSID owner) {
    if (!owner || !IsValidSid(owner)) return false;
    if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
    std::wstring user = ProcessUserSid();
    PSID userSid = nullptr;
    if (user.empty() || !ConvertStringSidToSidW(user.c_str(), &userSid)) return false;
    OwnedLocalMemory holder(userSid);
    return EqualSid(owner, userSid) != FALSE;
}

std::wstring SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return L"none";
    OwnedLocalMemory holder(text);
    return text;
}

}  // namespace

bool IsTrusted(HANDLE h, bool folder, std::wstring* reason) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(h, &info)) {
        *reason = L"its attributes cannot be read, error " + std::to_wstring(GetLastError());
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        *reason = L"it is a link (reparse point)";
        return false;
    }
    if (folder != ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        *reason = folder ? L"it is not a folder" : L"it is a folder";
        return false;
    }
    if (!folder && info.nNumberOfLinks > 1) {
        *reason = L"it has " + std::to_wstring(info.nNumberOfLinks) + L" names (hard links)";
        return false;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD r = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    OwnedLocalMemory holder(sd);
    if (r != ERROR_SUCCESS) {
        *reason = L"its owner cannot be read, error " + std::to_wstring(r);
        return false;
    }
    if (!IsAllowedOwner(owner)) {
        *reason = L"it is owned by " + SidText(owner) + L", not by SYSTEM, Administrators or this process's user";
        return false;
    }
    return true;
}

bool IsTrustedFolder(const std::wstring& path, std::wstring* reason) {
    // A link by name too: some file systems report it only on the name.
    DWORD attr = GetFileAttributesW(path.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
        *reason = L"it is a link (reparse point)";
        return false;
    }
    HANDLE raw = CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        *reason = L"it cannot be opened, error " + std::to_wstring(GetLastError());
        return false;
    }
    OwnedHandle folder(raw);
    return IsTrusted(folder.get(), true, reason);
}

bool CreateFolder(const std::wstring& path, const std::wstring& sddl) {
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, FALSE};
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!sddl.empty() && ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        sa.lpSecurityDescriptor = sd;
    OwnedLocalMemory holder(sd);
    CreateDirectoryW(path.c_str(), sa.lpSecurityDescriptor ? &sa : nullptr);
    DWORD attr = GetFileAttributesW(path.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace logtrust
