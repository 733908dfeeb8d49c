// One Winsock 2.2 start paired with its cleanup on every path out, so a
// failed request leaves no reference to Winsock behind.
#pragma once

#include "common/compat.h"

class WinsockScope {
public:
    WinsockScope();
    ~WinsockScope();
    WinsockScope(const WinsockScope&) = delete;
    WinsockScope& operator=(const WinsockScope&) = delete;

    // WSAStartup's answer: ERROR_SUCCESS when Winsock is ready.
    DWORD Result() const { return m_result; }

private:
    DWORD m_result;
};
