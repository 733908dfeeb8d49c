// The TLS test certificate set made by tests/tcp/tls_make_certs.sh in the
// build folder (names without ".pem"/".key" as that script lists them).
#pragma once

#include <string>

namespace tlscerts {

// Windows path of a file of the set, for the library: L"...\\tls-certs\\server.pem".
std::wstring Path(const char* file);
// The same file as the Linux side sees it, for openssl peers.
std::string UnixPath(const char* file);
// Whether the set exists (the fixture ran).
bool Available();

}  // namespace tlscerts
