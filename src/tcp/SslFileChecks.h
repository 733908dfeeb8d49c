// Stand-alone checks of PEM files, without a connection. Each answers 0 or
// the error code for the caller's last error (ERROR_INVALID_PARAMETER for a
// null path; the certificate check's export keeps null paths away).
#pragma once

#include "common/compat.h"

DWORD SslCheckCertificateFile(const wchar_t* path);
DWORD SslCheckPrivateKeyFile(const wchar_t* path);
DWORD SslCheckRevocationListFile(const wchar_t* path);
// Frees OpenSSL's per-thread state; called when a thread leaves the process.
void SslThreadDetach();
// Empties the calling thread's OpenSSL error queue: a reused thread's next job
// must not find the errors of the last one.
void SslClearThreadErrors();
// Starts OpenSSL the library's way (no exit handler), before anything else
// can start it another way; false if it cannot start (TLS calls then fail).
bool SslLibraryStart();
// Frees all of OpenSSL's state; only while the DLL is being unloaded.
void SslLibraryUnload();
