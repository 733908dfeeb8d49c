// The gateway speaks 8-bit text: each UTF-16 unit goes out as its low byte
// and each byte comes back as one unit.
#pragma once

#include <string>

std::string NarrowLowBytes(const std::wstring& text);
// An argument of a SOAP request: narrowed as above, then the XML special
// characters escaped, so that no text (U+013C narrows to '<') becomes markup
// in the request miniupnpc builds around it.
std::string NarrowSoapArgument(const std::wstring& text);
std::wstring WidenBytes(const char* text);
