// The TLS test certificate set made by tests/tcp/tls_make_certs.sh in the
// build folder (file names as that script lists them), and SslParameters
// records that point into it.
#pragma once

#include "mvksapi.h"

#include <string>

namespace tlscerts {

// Windows path of a file of the set, for the library: L"Z:\\...\\tls-certs\\server.pem".
std::wstring Path(const char* file);
// The same file as the Linux side sees it, for openssl peers.
std::string UnixPath(const char* file);
// Whether the set exists (the fixture ran).
bool Available();

// A zeroed record; file names (may be null or "") are set as paths of the set.
SslParameters Empty();
void SetPath(WCHAR (&field)[260], const char* file);

// Server: identity, optional CA (with mutual authentication: the clients'
// CA) and CRL, optional chain file.
SslParameters Server(const char* cert = "server.pem", const char* key = "server.key", const char* ca = nullptr,
                     bool mutual = false, const char* crl = nullptr, const char* chain = nullptr);
// Client: the CA that must sign the server, the host-name check, and with a
// certificate mutual authentication.
SslParameters Client(const char* ca, bool checkHost = false, const char* cert = nullptr, const char* key = nullptr);

}  // namespace tlscerts
