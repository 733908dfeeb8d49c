// Text between the library's UTF-16 and OpenSSL's 8-bit strings.
#include "tcp/SslInternal.h"

#include <cwchar>

namespace ssltls {

// Scans at most maxUnits units, so a path that fills its buffer without a terminator is not read
// past the end. Null, empty and unconvertible input all give an empty string, which NamedFiles
// skips as no file.
std::string PathArg(const wchar_t* path, size_t maxUnits) {
    if (path == nullptr) return std::string();
    size_t len = 0;
    while (len < maxUnits && path[len] != L'\0') ++len;
    if (len == 0) return std::string();
    // Passing the length instead of -1 keeps the terminator out of need, so out holds just the
    // path's bytes.
    int need = WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    if (need <= 0) return std::string();
    std::string out(static_cast<size_t>(need), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(len), &out[0], need, nullptr, nullptr);
    // An embedded NUL cannot be a file name; refusing beats opening a prefix.
    if (out.find('\0') != std::string::npos) return std::string();
    return out;
}

std::string PathField(const WCHAR (&field)[260]) { return PathArg(field, 260); }

// With units above zero, field always ends up terminated, and empty when text is null, empty or
// unconvertible.
void CopyToWideField(WCHAR* field, size_t units, const char* text, UINT codePage) {
    if (units == 0) return;
    field[0] = L'\0';
    if (text == nullptr || *text == '\0') return;
    int need = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
    if (need <= 0) return;
    std::wstring wide(static_cast<size_t>(need), L'\0');
    MultiByteToWideChar(codePage, 0, text, -1, &wide[0], need);
    size_t n = wcsnlen(wide.c_str(), wide.size());
    // Cuts long text to leave room for the terminator: six characters with units 4 give n = 3.
    if (n >= units) n = units - 1;
    wmemcpy(field, wide.c_str(), n);
    field[n] = L'\0';
}

std::wstring Utf8ToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    // The explicit size keeps embedded NULs and adds no terminator to the count.
    int need = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (need <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(need), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], need);
    return out;
}

}  // namespace ssltls
