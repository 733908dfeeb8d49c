#include "upnp/TextBytes.h"

std::string NarrowLowBytes(const std::wstring& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (wchar_t unit : text) bytes.push_back(static_cast<char>(unit & 0xFF));
    return bytes;
}

std::string NarrowSoapArgument(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : NarrowLowBytes(text)) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::wstring WidenBytes(const char* text) {
    std::wstring units;
    // Without the unsigned char step a signed 0xE9 would widen to 0xFFE9, not 0x00E9.
    for (const char* p = text; *p != '\0'; ++p) units.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return units;
}
