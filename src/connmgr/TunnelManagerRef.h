// A counted reference to a registered tunnel manager: the manager is not
// destroyed while a call that found it still holds one.
#pragma once

#include "connmgr/CountedRef.h"
#include "tunnels/TSConnMgr.h"

using CTunnelManagerRef = CountedRef<CTSConnMgr>;
