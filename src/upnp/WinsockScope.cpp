/*
 * Starts Winsock on construction and undoes it on destruction, provided the start succeeded.
 */
#include "upnp/WinsockScope.h"

#include "upnp/StdoutText.h"

WinsockScope::WinsockScope() {
    WSADATA data;
    m_result = static_cast<DWORD>(WSAStartup(MAKEWORD(2, 2), &data));
    if (m_result != ERROR_SUCCESS) PrintToStdout("WSAStartup() failed.\n");
}

WinsockScope::~WinsockScope() {
    // A failed WSAStartup must not be matched by a WSACleanup.
    if (m_result != ERROR_SUCCESS) return;
    if (WSACleanup() != 0) PrintToStdout("WSACleanup() failed.\n");
}
