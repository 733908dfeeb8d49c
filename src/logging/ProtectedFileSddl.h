// The descriptor of files that hold secrets (TLS key logs): a protected DACL
// that inherits nothing from the folder, full control for SYSTEM, the
// Administrators and the user the process runs as, nobody else.
#pragma once

#include "common/WindowsLean.h"

#include <string>

// SDDL text; without the process user's SID (its token cannot be read) only
// SYSTEM and the Administrators.
std::wstring ProtectedFileSddl();
// The same for a folder, inherited by the files and folders made in it.
std::wstring ProtectedFolderSddl();
// The user the process runs as, as a SID text; empty when its token cannot be read.
std::wstring ProcessUserSid();
