// Who serves a pipe. The service's pipes are owned by LocalSystem or the
// Administrators group; a process that took the name first (while the
// service was down or restarting) owns its pipe itself or, under Wine with
// the default descriptor, leaves it without an owner.
#pragma once

#include "common/WindowsLean.h"

#include <string>

namespace pipeserver {

// 0 when the owner of the pipe behind handle is LocalSystem or the
// Administrators group; ERROR_INVALID_OWNER for any other owner, none, or
// one that cannot be read. *owner says which: the owner's SID as text,
// "none", or why it could not be read.
DWORD CheckOwner(HANDLE pipe, std::wstring* owner);

}  // namespace pipeserver
