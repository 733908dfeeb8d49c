// TLS exports. The connection operations answer a boolean and leave the last
// error alone (except a handshake out of time: ERROR_TIMEOUT); the file checks
// report their reason through it (a null certificate path fails without touching it).
#include "api/CallFrame.h"
#include "connmgr/ConnectionManager.h"
#include "mvksapi.h"
#include "tcp/SslFileChecks.h"

namespace {

// The connection's TLS operations answer only a boolean: whatever the
// handshake's socket and OpenSSL calls did to the last error is put back.
class LastErrorKept {
public:
    LastErrorKept() : m_saved(GetLastError()) {}
    ~LastErrorKept() { SetLastError(m_saved); }
    LastErrorKept(const LastErrorKept&) = delete;
    LastErrorKept& operator=(const LastErrorKept&) = delete;

private:
    DWORD m_saved;
};

}  // namespace

extern "C" BOOL WINAPI KsSslEnable(KSHANDLE hConnection, const SslParameters* pParams) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    const DWORD callers = GetLastError();
    const bool ok = g_pConnMgr->SslEnable(hConnection, pParams);
    // A handshake out of time says so; every other outcome leaves the caller's last error.
    const DWORD reason = ok ? ERROR_SUCCESS : GetLastError();
    SetLastError(reason == ERROR_TIMEOUT ? reason : callers);
    return ok ? TRUE : FALSE;
}

extern "C" void WINAPI KsSslDisable(KSHANDLE hConnection) {
    CallFrame frame;
    if (!frame.Entered()) return;
    LastErrorKept kept;
    g_pConnMgr->SslDisable(hConnection);
}

extern "C" BOOL WINAPI KsSslGetPeerCertificateCN(KSHANDLE hConnection, WCHAR* pszBuffer, DWORD cchBuffer,
                                                 DWORD* pcbNeeded) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    LastErrorKept kept;
    return g_pConnMgr->SslGetPeerCertificateCN(hConnection, pszBuffer, cchBuffer, pcbNeeded) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI KsSslGetVersion(KSHANDLE hConnection, SslVersionInfo* pInfo) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    LastErrorKept kept;
    return g_pConnMgr->SslGetVersion(hConnection, pInfo) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI KsSslCheckCertificate(LPCWSTR pszPath) {
    CallFrame frame;
    if (!frame.Entered() || pszPath == nullptr) return FALSE;
    return ReportCode(SslCheckCertificateFile(pszPath));
}

extern "C" BOOL WINAPI KsSslCheckPrivateKey(LPCWSTR pszPath) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    return ReportCode(SslCheckPrivateKeyFile(pszPath));
}

extern "C" BOOL WINAPI KsSslCheckRevocationList(LPCWSTR pszPath) {
    CallFrame frame;
    if (!frame.Entered()) return FALSE;
    return ReportCode(SslCheckRevocationListFile(pszPath));
}
