#include "logging/ProtectedFileSddl.h"

#include "common/OwnedHandle.h"

#include <sddl.h>

#include <vector>

namespace {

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
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

}  // namespace

std::wstring ProtectedFileSddl() {
    std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
    const std::wstring user = ProcessUserSid();
    if (!user.empty()) sddl += L"(A;;FA;;;" + user + L")";
    return sddl;
}
