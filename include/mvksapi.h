/*
 * mvksapi.h - public interface of mvksapi.dll (32-bit Windows).
 *
 * A host initialises the library with KsInit, turns an address into an
 * endpoint record with KsResolveAddressW, opens connections or listeners on
 * it, moves bytes with KsReadData/KsWriteData, learns of changes through
 * callbacks and closes everything before KsCleanUp.
 *
 * Every export and callback uses the stdcall convention. BOOL exports report
 * the reason of a failure through GetLastError().
 */
#ifndef MVKSAPI_H
#define MVKSAPI_H

#include <windows.h>
#include <stddef.h>

#ifdef MVKSAPI_BUILDING
#define MVKSAPI_API
#else
#define MVKSAPI_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Connection handle: bit 24 marks TCP, bit 23 a terminal-session tunnel. */
typedef DWORD KSHANDLE;
#define TCP_HANDLE_FLAG    0x01000000u
#define TUNNEL_HANDLE_FLAG 0x00800000u

/* Protocol types of an endpoint record. */
#define KS_PROTOCOL_TUNNEL 1 /* address is a session GUID text */
#define KS_PROTOCOL_TCP    2 /* address is a host name or IPv4 text */
#define KS_PROTOCOL_TCP2   3 /* treated exactly as 2 */

/* Connection events (bit values, combined into masks). */
#define CONN_EVENT_CONNECTED 1u
#define CONN_EVENT_CLOSED    4u
#define CONN_EVENT_ERROR     8u
#define CONN_EVENT_REFUSED   16u
#define CONN_EVENT_FAILED    32u

/* Session events. */
#define USER_CONNECT            1u
#define USER_DISCONNECT         2u
#define SERVICE_CONNECTION_LOST 4u
#define USER_CONNECT_RDP        64u
#define USER_DISCONNECT_RDP     128u

#pragma pack(push, 4)

/* Endpoint record made by KsResolveAddressW, freed by KsFreeProtocolParameter. */
typedef struct ProtocolParameter {
    INT   iTypeProtocol;
    WCHAR szAddress[260];
    DWORD dwPort;          /* stored whole; TCP uses the low 16 bits */
    GUID  guidSession;     /* type 1 only: the address parsed as a GUID */
    BYTE  reserved[504];
} ProtocolParameter;

/* TLS parameters given to KsSslEnable; paths are PEM files. */
typedef struct SslParameters {
    DWORD reserved;
    DWORD bReverseRole;
    WCHAR szCertificateFile[260];
    WCHAR szPrivateKeyFile[260];
    DWORD bCheckHostName;
    DWORD bMutualAuth;
    WCHAR szChainFile[260];
    WCHAR szCAFile[260];
    WCHAR szCRLFile[260];
} SslParameters;

/* TLS session description filled by KsSslGetVersion. */
typedef struct SslVersionInfo {
    DWORD bActive;
    WCHAR szProtocol[260];
    WCHAR szCipherVersion[260];
    WCHAR szCipherName[260];
    WCHAR szCipherDescription[260];
} SslVersionInfo;

/* A user session as the session service announces it. */
typedef struct SessionPayload {
    DWORD Tag;
    DWORD Reserved;
    GUID  SessionGuid;
    WCHAR UserName[257];
    WCHAR ComputerName[16];
    BYTE  Padding[2];
    DWORD SessionId;
    DWORD Kind;
} SessionPayload;

/* A user session as KsGetSessionInfoW and KsEnumerateSessions report it. */
typedef struct SessionInfo {
    DWORD Tag;
    WCHAR UserName[257];
    WCHAR ComputerName[16];
    BYTE  Padding[2];
    DWORD SessionId;
} SessionInfo;

#pragma pack(pop)

/* Called on a library thread: (connection handle, event, context). */
typedef void (CALLBACK *KsConnectionCallback)(KSHANDLE hConnection, DWORD dwEvent, DWORD dwContext);
/* Called on a library thread; pPayload is null for SERVICE_CONNECTION_LOST. */
typedef void (CALLBACK *KsSessionCallback)(DWORD dwEvent, const SessionPayload *pPayload, void *pContext);

/* Lifecycle */
MVKSAPI_API DWORD WINAPI KsInit(void);
MVKSAPI_API void  WINAPI KsCleanUp(void);

/* Endpoint records */
MVKSAPI_API BOOL WINAPI KsResolveAddressW(INT iTypeProtocol, LPCWSTR pszAddress, DWORD dwPort,
                                         ProtocolParameter **ppParam);
MVKSAPI_API void WINAPI KsFreeProtocolParameter(ProtocolParameter *pParam);

/* Opening and closing */
MVKSAPI_API KSHANDLE WINAPI KsConnectTo(const ProtocolParameter *pParam, BOOL bAsync, DWORD dwAttempts);
MVKSAPI_API KSHANDLE WINAPI KsConnectToEx(const ProtocolParameter *pParam, BOOL bAsync, DWORD dwAttempts,
                                          DWORD dwTransitListenPort);
MVKSAPI_API KSHANDLE WINAPI KsListenFromW(const ProtocolParameter *pParam);
MVKSAPI_API KSHANDLE WINAPI KsGetConnectionHandle(KSHANDLE hListen);
MVKSAPI_API void     WINAPI KsCloseConnection(KSHANDLE hConnection);

/* Data, events and state */
MVKSAPI_API BOOL WINAPI KsReadData(KSHANDLE hConnection, void *pBuffer, DWORD *pdwCount, DWORD dwTimeoutMs);
MVKSAPI_API BOOL WINAPI KsWriteData(KSHANDLE hConnection, const void *pBuffer, DWORD *pdwCount, DWORD dwUnused);
MVKSAPI_API BOOL WINAPI KsFlushData(KSHANDLE hConnection);
MVKSAPI_API BOOL WINAPI KsGetConnectionState(KSHANDLE hConnection, DWORD *pdwState);
MVKSAPI_API BOOL WINAPI KsRegisterConnectionEventsCallback(KSHANDLE hConnection, DWORD dwEventMask,
                                                           KsConnectionCallback pfnCallback, DWORD dwContext);
MVKSAPI_API BOOL WINAPI KsGetTcpConnectionInfo(KSHANDLE hConnection, DWORD *pdwLocalAddress, DWORD *pdwLocalPort,
                                               DWORD *pdwRemoteAddress, DWORD *pdwRemotePort);

/* TLS */
MVKSAPI_API BOOL WINAPI KsSslEnable(KSHANDLE hConnection, const SslParameters *pParams);
MVKSAPI_API void WINAPI KsSslDisable(KSHANDLE hConnection);
MVKSAPI_API BOOL WINAPI KsSslGetPeerCertificateCN(KSHANDLE hConnection, WCHAR *pszBuffer, DWORD cchBuffer,
                                                  DWORD *pcbNeeded);
MVKSAPI_API BOOL WINAPI KsSslGetVersion(KSHANDLE hConnection, SslVersionInfo *pInfo);
MVKSAPI_API BOOL WINAPI KsSslCheckCertificate(LPCWSTR pszPath);
MVKSAPI_API BOOL WINAPI KsSslCheckPrivateKey(LPCWSTR pszPath);
MVKSAPI_API BOOL WINAPI KsSslCheckRevocationList(LPCWSTR pszPath);

/* Bandwidth limits for tunnels */
MVKSAPI_API BOOL WINAPI KsSetBandwidthLimit(DWORD dwSelector, DWORD dwLimit);
MVKSAPI_API BOOL WINAPI KsSetBandwidthLimitPerSession(KSHANDLE hConnection, DWORD dwLimit);

/* Transit connections */
MVKSAPI_API BOOL WINAPI KsListenForTransitConnection(INT iTypeProtocol, GUID guidSession);
MVKSAPI_API BOOL WINAPI KsListenForTransitConnectionEx(INT iTypeProtocol, GUID guidSession, DWORD dwPort);

/* Sessions */
MVKSAPI_API BOOL   WINAPI KsEnumerateSessions(SessionInfo *pSessions, DWORD *pdwCount);
MVKSAPI_API BOOL   WINAPI KsGetSessionInfoW(const GUID *pGuid, SessionInfo *pInfo);
MVKSAPI_API void   WINAPI KsRegisterEventNotification(DWORD dwEventMask, KsSessionCallback pfnCallback,
                                                      void *pContext);
MVKSAPI_API void   WINAPI KsUnregisterEventNotification(DWORD dwUnused, KsSessionCallback pfnCallback,
                                                        void *pUnused);
MVKSAPI_API BOOL   WINAPI KsStartNotification(void);
MVKSAPI_API HANDLE WINAPI KsGetSessionToken(DWORD dwSessionId);

/* Not supported: always 0 with ERROR_NOT_SUPPORTED. */
MVKSAPI_API DWORD WINAPI KsStartSessionEnum(DWORD dwUnused);
MVKSAPI_API DWORD WINAPI KsGetNextSession(DWORD dwUnused1, DWORD dwUnused2);
MVKSAPI_API void  WINAPI KsCloseEnumSession(DWORD dwUnused);

/* UPnP port forwarding on the Internet gateway */
MVKSAPI_API BOOL WINAPI KsForwardPortUPnP(DWORD dwPort, LPCWSTR pszDescription);
MVKSAPI_API BOOL WINAPI KsRemoveForwardedPortUPnP(DWORD dwPort);

#ifdef __cplusplus
} /* extern "C" */

/* The records are shared byte by byte with hosts: pin their layout. */
static_assert(sizeof(ProtocolParameter) == 1048, "ProtocolParameter size");
static_assert(offsetof(ProtocolParameter, iTypeProtocol) == 0, "ProtocolParameter.iTypeProtocol");
static_assert(offsetof(ProtocolParameter, szAddress) == 4, "ProtocolParameter.szAddress");
static_assert(offsetof(ProtocolParameter, dwPort) == 524, "ProtocolParameter.dwPort");
static_assert(offsetof(ProtocolParameter, guidSession) == 528, "ProtocolParameter.guidSession");
static_assert(offsetof(ProtocolParameter, reserved) == 544, "ProtocolParameter.reserved");

static_assert(sizeof(SslParameters) == 2616, "SslParameters size");
static_assert(offsetof(SslParameters, bReverseRole) == 4, "SslParameters.bReverseRole");
static_assert(offsetof(SslParameters, szCertificateFile) == 8, "SslParameters.szCertificateFile");
static_assert(offsetof(SslParameters, szPrivateKeyFile) == 528, "SslParameters.szPrivateKeyFile");
static_assert(offsetof(SslParameters, bCheckHostName) == 1048, "SslParameters.bCheckHostName");
static_assert(offsetof(SslParameters, bMutualAuth) == 1052, "SslParameters.bMutualAuth");
static_assert(offsetof(SslParameters, szChainFile) == 1056, "SslParameters.szChainFile");
static_assert(offsetof(SslParameters, szCAFile) == 1576, "SslParameters.szCAFile");
static_assert(offsetof(SslParameters, szCRLFile) == 2096, "SslParameters.szCRLFile");

static_assert(sizeof(SslVersionInfo) == 2084, "SslVersionInfo size");
static_assert(offsetof(SslVersionInfo, szProtocol) == 4, "SslVersionInfo.szProtocol");
static_assert(offsetof(SslVersionInfo, szCipherVersion) == 524, "SslVersionInfo.szCipherVersion");
static_assert(offsetof(SslVersionInfo, szCipherName) == 1044, "SslVersionInfo.szCipherName");
static_assert(offsetof(SslVersionInfo, szCipherDescription) == 1564, "SslVersionInfo.szCipherDescription");

static_assert(sizeof(SessionPayload) == 580, "SessionPayload size");
static_assert(offsetof(SessionPayload, Reserved) == 4, "SessionPayload.Reserved");
static_assert(offsetof(SessionPayload, SessionGuid) == 8, "SessionPayload.SessionGuid");
static_assert(offsetof(SessionPayload, UserName) == 24, "SessionPayload.UserName");
static_assert(offsetof(SessionPayload, ComputerName) == 538, "SessionPayload.ComputerName");
static_assert(offsetof(SessionPayload, SessionId) == 572, "SessionPayload.SessionId");
static_assert(offsetof(SessionPayload, Kind) == 576, "SessionPayload.Kind");

static_assert(sizeof(SessionInfo) == 556, "SessionInfo size");
static_assert(offsetof(SessionInfo, UserName) == 4, "SessionInfo.UserName");
static_assert(offsetof(SessionInfo, ComputerName) == 518, "SessionInfo.ComputerName");
static_assert(offsetof(SessionInfo, SessionId) == 552, "SessionInfo.SessionId");
#endif

#endif /* MVKSAPI_H */
