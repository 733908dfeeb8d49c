// A counted reference to a registered TCP connection: the connection is not
// destroyed while a call that found it still holds one.
#pragma once

#include "connmgr/CountedRef.h"
#include "tcp/TcpConnection.h"

using CTcpConnectionRef = CountedRef<CTcpConnection>;
