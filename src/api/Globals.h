// Process-wide objects created by KsInit and destroyed by KsCleanUp. The
// logger (g_pLogger) is declared by the logging folder, the data dump
// (g_DataLog) by its own; only the exports read the ones here.
#pragma once

#include "common/compat.h"
#include "logging/Logger.h"

#include <atomic>

class CProxySessionManager;
class CConnectionManager;

extern std::atomic<LONG> g_bInitialized;
extern std::atomic<LONG> g_nCallsInFlight;
extern HANDLE g_hInitMutex;
// Auto-reset event set by the last call that leaves while KsCleanUp waits.
// Made by the first KsInit and kept until unload: a leaving call may still
// set it just after KsCleanUp has returned.
extern HANDLE g_hCallsLeft;
extern CProxySessionManager* g_pSessMgr;
extern CConnectionManager* g_pConnMgr;
