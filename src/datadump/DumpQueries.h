// What the data dump asks of the connection manager, which sits above it: the
// manager implements this, KsInit hands it to g_DataLog and KsCleanUp takes it
// back before the manager goes.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"

#include <string>

class IDumpConnectionQueries {
public:
    // 0 and the socket addresses of a TCP connection: addresses in network
    // order, ports in network order widened to 32 bits.
    virtual DWORD GetConnectionInfo(KSHANDLE handle, DWORD* localAddress, DWORD* localPort, DWORD* remoteAddress,
                                    DWORD* remotePort) = 0;
    // 0 and the session whose tunnel carries a tunnel handle, with the GUID
    // text of that tunnel (the session's pipe name).
    virtual DWORD GetTsSessionInfo(KSHANDLE handle, SessionInfo* info, std::wstring* guidText) = 0;

protected:
    ~IDumpConnectionQueries() = default;
};
