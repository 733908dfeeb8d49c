// Placeholder until the TLS layer lands.
#include "tcp/SslFileChecks.h"

BOOL SslCheckCertificateFile(const wchar_t*) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return FALSE; }
BOOL SslCheckPrivateKeyFile(const wchar_t*) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return FALSE; }
BOOL SslCheckRevocationListFile(const wchar_t*) { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return FALSE; }
void SslThreadDetach() {}
