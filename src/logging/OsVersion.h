// The Windows version as the log header names it.
#pragma once

#include "common/compat.h"

#include <cstddef>

// Writes for example "Windows 7  Service Pack 1 (build 7601), 64-bit".
void GetOsVersionText(wchar_t* buffer, size_t capacity);
