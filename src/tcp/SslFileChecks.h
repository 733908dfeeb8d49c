// Stand-alone checks of PEM files; each sets the last error on failure.
#pragma once

#include "common/compat.h"

BOOL SslCheckCertificateFile(const wchar_t* path);
BOOL SslCheckPrivateKeyFile(const wchar_t* path);
BOOL SslCheckRevocationListFile(const wchar_t* path);
// Frees OpenSSL's per-thread state; called when a thread leaves the process.
void SslThreadDetach();
