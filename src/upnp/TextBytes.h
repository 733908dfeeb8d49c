// The gateway speaks 8-bit text: each UTF-16 unit goes out as its low byte
// and each byte comes back as one unit.
#pragma once

#include <string>

std::string NarrowLowBytes(const std::wstring& text);
std::wstring WidenBytes(const char* text);
