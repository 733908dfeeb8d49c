/*
 * Builds paths into the certificate set and fills SslParameters records with them. Records start
 * zeroed, and SetPath turns a null or empty name into an empty field, so Server and Client pass
 * their optional names on unchecked.
 */
#include "helpers/TlsCerts.h"

#include "helpers/TestEnv.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

namespace tlscerts {

std::string UnixPath(const char* file) {
    const char* bin = std::getenv("MVKSAPI_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/tls-certs/" + file;
}

std::wstring Path(const char* file) { return testenv::ToWindowsPath(UnixPath(file)); }

bool Available() { return GetFileAttributesW(Path(".complete").c_str()) != INVALID_FILE_ATTRIBUTES; }

SslParameters Empty() {
    SslParameters p;
    ZeroMemory(&p, sizeof(p));
    return p;
}

void SetPath(WCHAR (&field)[260], const char* file) {
    std::wstring path = file && *file ? Path(file) : std::wstring();
    // wcsncpy writes no terminator once the path has 259 characters or more, so the last element
    // is set by hand; longer paths are cut.
    wcsncpy(field, path.c_str(), 259);
    field[259] = L'\0';
}

SslParameters Server(const char* cert, const char* key, const char* ca, bool mutual, const char* crl,
                     const char* chain) {
    SslParameters p = Empty();
    SetPath(p.szCertificateFile, cert);
    SetPath(p.szPrivateKeyFile, key);
    SetPath(p.szCAFile, ca);
    SetPath(p.szCRLFile, crl);
    SetPath(p.szChainFile, chain);
    p.bMutualAuth = mutual ? 1 : 0;
    return p;
}

SslParameters Client(const char* ca, bool checkHost, const char* cert, const char* key) {
    SslParameters p = Empty();
    SetPath(p.szCAFile, ca);
    SetPath(p.szCertificateFile, cert);
    SetPath(p.szPrivateKeyFile, key);
    p.bCheckHostName = checkHost ? 1 : 0;
    // Giving a certificate is what switches mutual authentication on; a key alone does not.
    p.bMutualAuth = cert ? 1 : 0;
    return p;
}

}  // namespace tlscerts
