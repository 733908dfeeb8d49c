// GUID texts as the session service and the endpoint records spell them:
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (Data1, Data2, Data3, then the eight
// bytes of Data4), no braces. Pure code: no system calls, no allocation.
#pragma once

#include "common/Portable.h"

namespace guidtext {

// Units of the text, without the terminating zero.
const size_t kTextUnits = 36;

// Lower-case text and a terminating zero into out (kTextUnits + 1 units).
void Format(const GUID& guid, WCHAR* out);

// Reads text exactly as UuidFromStringW does: null is the zero GUID; else
// exactly 36 units, dashes at 8, 13, 18 and 23, hexadecimal digits of
// either case everywhere else. maxUnits bounds the scan for the terminator
// (a text that has none within it is not a GUID). false leaves *out alone.
bool Parse(const WCHAR* text, size_t maxUnits, GUID* out);

// Whether text is a GUID text as Parse reads one; null is not. A session's
// text names its pipe, so no other text may stand for a session.
bool IsText(const WCHAR* text, size_t maxUnits);

}  // namespace guidtext
