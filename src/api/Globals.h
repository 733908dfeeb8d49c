// Process-wide objects created by KsInit and destroyed by KsCleanUp. The
// logger (g_pLogger) is declared by the logging folder, the data dump
// (g_DataLog) by its own; only the exports read the ones here.
#pragma once

#include "common/compat.h"
#include "logging/Logger.h"

class CProxySessionManager;
class CConnectionManager;

extern volatile LONG g_bInitialized;
extern volatile LONG g_nCallsInFlight;
extern HANDLE g_hInitMutex;
extern CProxySessionManager* g_pSessMgr;
extern CConnectionManager* g_pConnMgr;
