#include "pipe/PipeServerOwner.h"

#include "common/OwnedLocalMemory.h"

#include <aclapi.h>
#include <sddl.h>

namespace pipeserver {

namespace {

std::wstring SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return L"?";
    OwnedLocalMemory holder(text);
    return text;
}

}  // namespace

DWORD CheckOwner(HANDLE pipe, std::wstring* owner) {
    owner->clear();
    PSID sid = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr, nullptr, nullptr,
                               &descriptor);
    OwnedLocalMemory holder(descriptor);
    if (rc != ERROR_SUCCESS) {
        // An owner that cannot be read cannot be trusted either.
        *owner = L"unreadable (err=" + std::to_wstring(rc) + L")";
        return ERROR_INVALID_OWNER;
    }
    if (sid == nullptr) {
        *owner = L"none";
        return ERROR_INVALID_OWNER;
    }
    *owner = SidText(sid);
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return ERROR_SUCCESS;
    return ERROR_INVALID_OWNER;
}

}  // namespace pipeserver
