// Log and dump files hold what passed through the library: they live in a
// folder only SYSTEM, the Administrators and the host's own user may touch,
// and nothing planted there beforehand (a link, a file or folder someone
// else owns) is written through.
#pragma once

#include "common/compat.h"

#include <string>

namespace logtrust {

// The descriptors are ProtectedFileSddl and ProtectedFolderSddl.

// Whether an open file or folder may be used: not a reparse point (a link),
// a file with no other names (hard links), owned by SYSTEM, Administrators
// or the process's user. On refusal, *reason says why.
bool IsTrusted(HANDLE h, bool folder, std::wstring* reason);

// The folder by name, not followed if it is a link.
bool IsTrustedFolder(const std::wstring& path, std::wstring* reason);

// Creates the folder with the private DACL if it is missing ("" sddl: the
// default one); answers whether it exists as a folder afterwards.
bool CreateFolder(const std::wstring& path, const std::wstring& sddl);

}  // namespace logtrust
