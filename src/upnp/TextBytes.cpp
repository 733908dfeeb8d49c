/*
 * Converts text one unit at a time with no code page involved: U+0141 narrows to 0x41.
 */
#include "upnp/TextBytes.h"

std::string NarrowLowBytes(const std::wstring& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (wchar_t unit : text) bytes.push_back(static_cast<char>(unit & 0xFF));
    return bytes;
}

std::wstring WidenBytes(const char* text) {
    std::wstring units;
    // Without the unsigned char step a signed 0xE9 would widen to 0xFFE9, not 0x00E9.
    for (const char* p = text; *p != '\0'; ++p) units.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return units;
}
