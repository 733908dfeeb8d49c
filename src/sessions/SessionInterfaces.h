// What the session manager offers the layers above it, so that they need not
// know it: the connection manager is handed an ISessionLookup and hands back
// an ISessionClosedListener (KsInit wires both, KsCleanUp unwires them).
#pragma once

#include "common/compat.h"
#include "mvksapi.h"

#include <string>

class ISessionLookup {
public:
    // 0 and the session's details; ERROR_FILE_NOT_FOUND when no known session has the GUID.
    virtual DWORD GetSessionInfo(const GUID* guid, SessionInfo* out) = 0;
    // Malformed text finds no session.
    virtual DWORD GetSessionInfo(const wchar_t* guidText, SessionInfo* out) = 0;
    // The GUID text of the session with this id and kind.
    virtual DWORD GetSessionGuid(DWORD sessionId, DWORD kind, std::wstring* guidText) = 0;

protected:
    ~ISessionLookup() = default;
};

class ISessionClosedListener {
public:
    // A session has ended (its GUID text); runs on the session manager's
    // notification thread.
    virtual void OnSessionClosed(const wchar_t* guidText) = 0;

protected:
    ~ISessionClosedListener() = default;
};
