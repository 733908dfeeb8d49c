// Exports that open, close and use connections; each forwards to the
// connection manager and reports its code as the last error.
#include "api/CallFrame.h"
#include "api/DialledNames.h"
#include "connmgr/ConnectionManager.h"
#include "logging/Logger.h"
#include "mvksapi.h"

namespace {

KSHANDLE ConnectCommon(const ProtocolParameter* pParam, BOOL bAsync, DWORD dwAttempts, bool remember,
                       WORD transitPort, const wchar_t* logText) {
    if (pParam == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WORD port = static_cast<WORD>(pParam->dwPort & 0xFFFF);
    if (remember) g_pConnMgr->RememberPhysicalConnectionParameters(nullptr, port, transitPort);
    LogMessage(g_pLogger, LOG_INFO, logText, pParam->dwPort);
    KSHANDLE handle = 0;
    DWORD code = g_pConnMgr->ConnectTo(pParam, bAsync, dwAttempts, &handle, dialled_names::Find(pParam));
    SetLastError(code);
    return code == ERROR_SUCCESS ? handle : 0;
}

}  // namespace

extern "C" KSHANDLE WINAPI KsConnectTo(const ProtocolParameter* pParam, BOOL bAsync, DWORD dwAttempts) {
    CallFrame frame;
    if (!frame.Entered()) return 0;
    return ConnectCommon(pParam, bAsync, dwAttempts, true, 0,
                         L"KsConnectTo: try to connect to base product port: %u...");
}

extern "C" KSHANDLE WINAPI KsConnectToEx(const ProtocolParameter* pParam, BOOL bAsync, DWORD dwAttempts,
                                         DWORD dwTransitListenPort) {
    CallFrame frame;
    if (!frame.Entered()) return 0;
    WORD transitPort = static_cast<WORD>(dwTransitListenPort & 0xFFFF);
    // The test is made on the truncated port: 0 and 0x10000 both give 0, and then nothing is
    // remembered, not even the base port.
    return ConnectCommon(pParam, bAsync, dwAttempts, transitPort != 0, transitPort,
                         L"KsConnectToEx: try to connect to base product port: %u...");
}

extern "C" KSHANDLE WINAPI KsListenFromW(const ProtocolParameter* pParam) {
    CallFrame frame;
    if (!frame.Entered()) return 0;
    if (pParam == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    KSHANDLE handle = 0;
    DWORD code = g_pConnMgr->ListenFrom(pParam, &handle, FALSE);
    SetLastError(code);
    return code == ERROR_SUCCESS ? handle : 0;
}

// Accept gets no time limit, and the call stays counted while it blocks; KsCleanUp calls Stop on
// the manager and then cannot go on until this call has left.
extern "C" KSHANDLE WINAPI KsGetConnectionHandle(KSHANDLE hListen) {
    CallFrame frame;
    if (!frame.Entered()) return 0;
    KSHANDLE handle = 0;
    DWORD code = g_pConnMgr->Accept(hListen, INFINITE, &handle);
    // A failed accept answers 0 whatever was written to handle, and the log line shows that 0.
    if (code != ERROR_SUCCESS) handle = 0;
    LogMessage(g_pLogger, LOG_INFO, L"KsGetConnectionHandle: connection %x accepted to %x", hListen, handle);
    // Set after the logging, so that nothing the logger calls can replace the code.
    SetLastError(code);
    return handle;
}

// With no return value, the last error is the only answer: zero when the close succeeded.
extern "C" void WINAPI KsCloseConnection(KSHANDLE hConnection) {
    CallFrame frame;
    if (!frame.Entered()) return;
    SetLastError(g_pConnMgr->CloseConnection(hConnection));
}

extern "C" BOOL WINAPI KsReadData(KSHANDLE hConnection, void* pBuffer, DWORD* pdwCount, DWORD dwTimeoutMs) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    return ReportCode(g_pConnMgr->ReadData(hConnection, pBuffer, pdwCount, dwTimeoutMs));
}

// The last parameter is ignored: unlike KsReadData, a write passes no timeout to the manager.
extern "C" BOOL WINAPI KsWriteData(KSHANDLE hConnection, const void* pBuffer, DWORD* pdwCount, DWORD) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    return ReportCode(g_pConnMgr->WriteData(hConnection, pBuffer, pdwCount));
}

// Nothing is ever held back, so there is nothing to flush.
extern "C" BOOL WINAPI KsFlushData(KSHANDLE) {
    // The frame still matters here: a flush outside KsInit and KsCleanUp fails with
    // ERROR_DLL_INIT_FAILED.
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    return ReportCode(ERROR_SUCCESS);
}

extern "C" BOOL WINAPI KsGetConnectionState(KSHANDLE hConnection, DWORD* pdwState) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    if (pdwState == nullptr) return ReportCode(ERROR_INVALID_PARAMETER);
    return ReportCode(g_pConnMgr->GetConnectionState(hConnection, pdwState));
}

extern "C" BOOL WINAPI KsRegisterConnectionEventsCallback(KSHANDLE hConnection, DWORD dwEventMask,
                                                          KsConnectionCallback pfnCallback, DWORD dwContext) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    // Since null is refused, this export cannot be used to clear a callback.
    if (pfnCallback == nullptr) return ReportCode(ERROR_INVALID_PARAMETER);
    return ReportCode(g_pConnMgr->RegisterConnectionEventsCallback(hConnection, dwEventMask, pfnCallback, dwContext));
}

extern "C" BOOL WINAPI KsGetTcpConnectionInfo(KSHANDLE hConnection, DWORD* pdwLocalAddress, DWORD* pdwLocalPort,
                                              DWORD* pdwRemoteAddress, DWORD* pdwRemotePort) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    // The ports go through locals so that either port pointer may be null; the address pointers
    // are handed on as they are. The ports are copied out on failure too, as 0 unless the manager
    // wrote something.
    DWORD localPort = 0;
    DWORD remotePort = 0;
    DWORD code = g_pConnMgr->GetConnectionInfo(hConnection, pdwLocalAddress, &localPort, pdwRemoteAddress, &remotePort);
    if (pdwLocalPort) *pdwLocalPort = localPort;
    if (pdwRemotePort) *pdwRemotePort = remotePort;
    return ReportCode(code);
}
