// Passes over the log folder that keep it from growing without end.
#pragma once

#include "common/compat.h"

#include <string>

namespace logcleanup {

// 90 days in units of 100 ns.
const unsigned long long kMaxRotatedAge = 77760000000000ull;

// Deletes rotated files of the module ("*-<module>-*).txt") last written
// more than kMaxRotatedAge before now (UTC file time).
void DeleteOldRotatedFiles(const std::wstring& folder, const std::wstring& module, const FILETIME& now);

// Deletes the oldest (by creation time) of the module's files
// ("*-<module>-*.txt") until fewer than maxFiles are left.
void CapFileCount(const std::wstring& folder, const std::wstring& module, const std::wstring& filePrefix,
                  unsigned maxFiles);

}  // namespace logcleanup
