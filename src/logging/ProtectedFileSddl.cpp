#include "logging/ProtectedFileSddl.h"

#include "common/OwnedHandle.h"
#include "common/OwnedLocalMemory.h"

#include <sddl.h>

#include <vector>

std::wstring ProcessUserSid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::wstring();
    OwnedHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::wstring();
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::wstring();
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::wstring();
    OwnedLocalMemory holder(text);
    return std::wstring(text);
}

namespace {

std::wstring Sddl(const std::wstring& inherit) {
    std::wstring sddl = L"D:P(A;" + inherit + L";FA;;;SY)(A;" + inherit + L";FA;;;BA)";
    const std::wstring user = ProcessUserSid();
    if (!user.empty()) sddl += L"(A;" + inherit + L";FA;;;" + user + L")";
    return sddl;
}

}  // namespace

std::wstring ProtectedFileSddl() { return Sddl(L""); }
std::wstring ProtectedFolderSddl() { return Sddl(L"OICI"); }
