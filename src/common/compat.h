// MinGW-w64 and Wine differences from the Windows SDK, gathered in one place.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif

// winsock2.h must come before windows.h, or the old winsock.h wins.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
