// MinGW-w64 and Wine differences from the Windows SDK, gathered in one place.
#pragma once

// Lean windows.h leaves the old winsock.h out, which would otherwise win
// over winsock2.h.
#include "common/WindowsLean.h"

#include <winsock2.h>
#include <ws2tcpip.h>

// MinGW's headers leave out the keyword for the thiscall convention (this in
// ECX, callee pops), which interfaces made by MSVC-built libraries use.
#ifndef __thiscall
#define __thiscall __attribute__((thiscall))
#endif
