// Process-wide objects created by KsInit and destroyed by KsCleanUp.
#pragma once

#include "common/compat.h"

struct IMvLogger;
class CProxySessionManager;
class CConnectionManager;

extern volatile LONG g_bInitialized;
extern volatile LONG g_nCallsInFlight;
extern IMvLogger* g_pLogger;
extern HANDLE g_hInitMutex;
extern CProxySessionManager* g_pSessMgr;
extern CConnectionManager* g_pConnMgr;
