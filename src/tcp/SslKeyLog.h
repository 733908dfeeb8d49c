// TLS key log on request: with the registry value "SslKeyLogFile" (a full
// path) every TLS session's secrets are appended to that file in the NSS key
// log format, so that a capture of the traffic can be decrypted (Wireshark's
// tls.keylog_file). Without the value no context gets the callback, so the
// handshakes do nothing for it.
#pragma once

#include "common/WindowsLean.h"

typedef struct ssl_ctx_st SSL_CTX;

// KsInit: reads the value under root\keyPath; KsCleanUp: forgets it (after
// the last session is gone).
void SslKeyLogStart(HKEY root, const wchar_t* keyPath);
void SslKeyLogStop();
// A new context gets the callback only while the key log is on.
void SslKeyLogAttach(SSL_CTX* ctx);
// The file the keys go to, "" when off.
const wchar_t* SslKeyLogPath();
