/* A host of mvksapi.dll built only from the package: a listener and a
 * connector on loopback in one process move bytes both ways, checked byte
 * by byte. It uses no C runtime, so the same source builds with MinGW and
 * with clang in MSVC mode (as C++ there, so mvksapi.h's record layout
 * asserts are checked under MSVC's layout rules).
 * MVKS_HOST_PORT names a free loopback port. Exit code 0 when all held. */
#include <mvksapi.h>

#define TO_CONNECTOR 262144u
#define TO_LISTENER 65536u

static BYTE g_out[TO_CONNECTOR];
static BYTE g_in[TO_CONNECTOR];
static HANDLE g_connected;
static volatile LONG g_event;

#ifdef MVKS_HOST_NO_CRT
/* What the compiler may call for copies and zeroing; nothing else of a C runtime is used. */
#ifdef __cplusplus
extern "C" {
#endif
void* memset(void* d, int c, size_t n) {
    volatile BYTE* p = (volatile BYTE*)d;
    while (n--) *p++ = (BYTE)c;
    return d;
}
void* memcpy(void* d, const void* s, size_t n) {
    volatile BYTE* p = (volatile BYTE*)d;
    const BYTE* q = (const BYTE*)s;
    while (n--) *p++ = *q++;
    return d;
}
#ifdef __cplusplus
}
#endif
#endif

static void Print(const char* text) {
    DWORD n = 0, len = 0;
    while (text[len]) ++len;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, len, &n, NULL);
}

static void PrintNumber(DWORD v) {
    char digits[12];
    int i = 11;
    digits[i] = 0;
    do {
        digits[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    Print(digits + i);
}

static int Fail(const char* what) {
    DWORD err = GetLastError();
    Print("host: FAILED: ");
    Print(what);
    Print(", last error ");
    PrintNumber(err);
    Print("\n");
    return 1;
}

static void CALLBACK OnEvent(KSHANDLE h, DWORD event, DWORD context) {
    (void)h;
    (void)context;
    if (event & (CONN_EVENT_CONNECTED | CONN_EVENT_FAILED)) {
        InterlockedExchange(&g_event, (LONG)event);
        SetEvent(g_connected);
    }
}

/* Reads exactly count bytes (KsReadData hands on what arrived within its time-out). */
static BOOL ReadAll(KSHANDLE h, BYTE* to, DWORD count) {
    DWORD got = 0;
    while (got < count) {
        DWORD n = count - got;
        if (!KsReadData(h, to + got, &n, 5000)) return FALSE;
        got += n;
    }
    return TRUE;
}

static BOOL Moved(KSHANDLE from, KSHANDLE to, DWORD count, BYTE seed) {
    DWORD i, n = count;
    for (i = 0; i < count; ++i) g_out[i] = (BYTE)(i * 7 + seed + (i >> 11));
    for (i = 0; i < count; ++i) g_in[i] = 0;
    if (!KsWriteData(from, g_out, &n, 0) || n != count) return FALSE;
    if (!ReadAll(to, g_in, count)) return FALSE;
    for (i = 0; i < count; ++i)
        if (g_in[i] != g_out[i]) return FALSE;
    return TRUE;
}

static DWORD PortFromEnvironment(void) {
    WCHAR text[16];
    DWORD len = GetEnvironmentVariableW(L"MVKS_HOST_PORT", text, 16), i, port = 0;
    if (len == 0 || len >= 16) return 0;
    for (i = 0; i < len; ++i) {
        if (text[i] < L'0' || text[i] > L'9') return 0;
        port = port * 10 + (DWORD)(text[i] - L'0');
    }
    return port <= 65535 ? port : 0;
}

static int HostMain(void) {
    ProtocolParameter* ep = NULL;
    KSHANDLE listener, connector, accepted;
    DWORD port = PortFromEnvironment(), remotePort = 0, localPort = 0, remoteAddr = 0, localAddr = 0;
    if (port == 0) return Fail("MVKS_HOST_PORT not set");
    g_connected = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (KsInit() != 0) return Fail("KsInit");

    if (!KsResolveAddressW(KS_PROTOCOL_TCP, L"127.0.0.1", port, &ep)) return Fail("KsResolveAddressW");
    /* The record as the library filled it, read at this compiler's offsets. */
    if (ep->iTypeProtocol != KS_PROTOCOL_TCP || ep->dwPort != port || ep->szAddress[0] != L'1' ||
        ep->szAddress[9] != 0 || *(const DWORD*)((const BYTE*)ep + 524) != port)
        return Fail("ProtocolParameter layout");

    listener = KsListenFromW(ep);
    if (listener == 0) return Fail("KsListenFromW");
    connector = KsConnectTo(ep, TRUE, 1);
    if (connector == 0) return Fail("KsConnectTo");
    if (!KsRegisterConnectionEventsCallback(connector, CONN_EVENT_CONNECTED | CONN_EVENT_FAILED, OnEvent, 7))
        return Fail("KsRegisterConnectionEventsCallback");
    if (WaitForSingleObject(g_connected, 10000) != WAIT_OBJECT_0 || g_event != CONN_EVENT_CONNECTED)
        return Fail("CONN_EVENT_CONNECTED");
    accepted = KsGetConnectionHandle(listener);
    if (accepted == 0) return Fail("KsGetConnectionHandle");

    /* Ports come back in network byte order. */
    if (!KsGetTcpConnectionInfo(connector, &localAddr, &localPort, &remoteAddr, &remotePort) ||
        remoteAddr != 0x0100007Fu || remotePort != (((port & 0xFF) << 8) | (port >> 8)))
        return Fail("KsGetTcpConnectionInfo");

    if (!Moved(connector, accepted, TO_CONNECTOR, 3)) return Fail("connector to listener");
    if (!Moved(accepted, connector, TO_LISTENER, 11)) return Fail("listener to connector");

    KsCloseConnection(accepted);
    KsCloseConnection(connector);
    KsCloseConnection(listener);
    KsFreeProtocolParameter(ep);
    KsCleanUp();
    Print("host: moved ");
    PrintNumber(TO_CONNECTOR);
    Print(" and ");
    PrintNumber(TO_LISTENER);
    Print(" bytes over loopback\n");
    return 0;
}

#ifdef MVKS_HOST_NO_CRT
#ifdef __cplusplus
extern "C"
#endif
void __stdcall HostEntry(void) {
    ExitProcess((UINT)HostMain());
}
#else
int main(void) { return HostMain(); }
#endif
