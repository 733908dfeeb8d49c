// KsInit and KsCleanUp: creation and destruction order of the process-wide objects.
#include "api/Globals.h"
#include "common/CompletionPort.h"
#include "common/IoWaitEvent.h"
#include "common/OwnedHandle.h"
#include "common/ThreadCache.h"
#include "connmgr/ConnectionManager.h"
#include "datadump/DataLog.h"
#include "logging/MvLogger.h"
#include "mvksapi.h"
#include "pipe/valtlib.h"
#include "sessions/ProxySessionManager.h"
#include "tcp/TcpConnection.h"
#include "tcp/SslFileChecks.h"
#include "tcp/SslKeyLog.h"
#include "tcp/SslSharedState.h"

#include <new>

std::atomic<LONG> g_bInitialized{0};
std::atomic<LONG> g_nCallsInFlight{0};
HANDLE g_hInitMutex = nullptr;
HANDLE g_hCallsLeft = nullptr;
CProxySessionManager* g_pSessMgr = nullptr;
CConnectionManager* g_pConnMgr = nullptr;

namespace {

const wchar_t kSessionPipeName[] = L"5383A2AC-1A89-473F-BF12-184A5C2853E6_3";

// Set while KsInit's baseline count is part of g_nCallsInFlight, so a
// KsCleanUp without a successful KsInit never drives the counter negative.
bool s_bBaselineCounted = false;

CProxySessionManager* MakeSessionManager() {
    try {
        return new (std::nothrow) CProxySessionManager(kSessionPipeName);
    } catch (valtlib::CValtException* e) {
        delete e;
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

CConnectionManager* MakeConnectionManager() {
    try {
        return new (std::nothrow) CConnectionManager();
    } catch (...) {
        return nullptr;
    }
}

// The cleanup sequence, shared by KsCleanUp and by a KsInit that finds
// objects left over from an earlier failed KsInit.
void ReleaseProcessObjects() {
    g_bInitialized = 0;

    CProxySessionManager* sessions = g_pSessMgr;
    if (sessions) {
        sessions->Shutdown();
        g_pSessMgr = nullptr;
    }
    // Nothing is deleted yet; from here on neither manager reaches the other.
    if (sessions) sessions->SetSessionClosedListener(nullptr);
    if (g_pConnMgr) g_pConnMgr->SetSessionLookup(nullptr);
    // Waits for a dump start that is asking the manager something.
    g_DataLog.SetConnectionQueries(nullptr);

    if (g_pConnMgr) g_pConnMgr->Stop();

    if (s_bBaselineCounted) {
        // Woken by the last call to leave; the 50 ms poll stays as a floor.
        while (g_nCallsInFlight.load() > 1) {
            if (g_hCallsLeft) {
                WaitForSingleObject(g_hCallsLeft, 50);
            } else {
                Sleep(50);
            }
        }
        --g_nCallsInFlight;
        s_bBaselineCounted = false;
    }

    // Exports that were inside the session manager have left by now.
    delete sessions;

    delete g_pConnMgr;
    g_pConnMgr = nullptr;
    // No connection is left to use them.
    SslReleaseSharedState();
    SslKeyLogStop();
    completionport::Stop();
    ioevents::ReleaseAll();

    // Every connection is gone: the dump writes out and closes its files.
    g_DataLog.ReleaseLogger();

    delete g_pLogger;
    g_pLogger = nullptr;

    // Every owner has joined its threads' jobs: the parked threads go too.
    threadcache::EndAll();
}

}  // namespace

extern "C" DWORD WINAPI KsInit(void) {
    if (g_bInitialized.load() != 0) return ERROR_SUCCESS;
    if (g_pLogger || g_pSessMgr || g_pConnMgr) ReleaseProcessObjects();
    // OpenSSL starts here, without an exit handler, before a thread's error
    // queue (below) or any TLS call could start it with one.
    SslLibraryStart();
    // A thread that runs a second job must not see TLS errors of its first.
    threadcache::AddJobReset(&SslClearThreadErrors);

    DWORD result = static_cast<DWORD>(E_FAIL);
    CMvLogger* logger = CreateLogger(nullptr);
    g_pLogger = logger;
    if (logger) {
        g_DataLog.Init();
        logger->OpenProcessLogFile();
        // Under the key of "LogLevel".
        SslKeyLogStart(HKEY_LOCAL_MACHINE, LoggerSettings().keyPath.c_str());

        if (OwnedHandle::IsValid(g_hInitMutex)) {
            OwnedHandle previous(g_hInitMutex);
            g_hInitMutex = nullptr;
        }
        g_hInitMutex = CreateMutexW(nullptr, FALSE, nullptr);
        if (g_hCallsLeft == nullptr) g_hCallsLeft = CreateEventW(nullptr, FALSE, FALSE, nullptr);

        // Every TCP socket's completions and queued deliveries run on its workers.
        const bool portStarted = completionport::Start() == ERROR_SUCCESS;
        completionport::SetTick(&CTcpConnection::PostQueuedWatches);
        g_pSessMgr = MakeSessionManager();
        g_pConnMgr = MakeConnectionManager();

        if (portStarted && OwnedHandle::IsValid(g_hInitMutex) && g_pSessMgr && g_pConnMgr) {
            g_pConnMgr->SetSessionLookup(g_pSessMgr);
            g_pSessMgr->SetSessionClosedListener(g_pConnMgr);
            g_DataLog.SetConnectionQueries(g_pConnMgr);
            g_bInitialized = 1;
            ++g_nCallsInFlight;
            s_bBaselineCounted = true;
            result = g_pSessMgr->Start();
        }
    }
    LogMessage(g_pLogger, LOG_TRACE, L"KsInit...finished");
    return result;
}

extern "C" void WINAPI KsCleanUp(void) { ReleaseProcessObjects(); }

// Session enumeration by handle was never supported; these work uninitialised.
extern "C" DWORD WINAPI KsStartSessionEnum(DWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

extern "C" DWORD WINAPI KsGetNextSession(DWORD, DWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

extern "C" void WINAPI KsCloseEnumSession(DWORD) { SetLastError(ERROR_NOT_SUPPORTED); }
