// What the TLS layer's sources share. Only they include OpenSSL.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

// Attached to a server-side SSL as application data, for the verification callback.
struct SslVerifyInfo {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    SOCKET socket = INVALID_SOCKET;
    X509_STORE* crlStore = nullptr;  // revocation lists of the CRL file, or null
};

namespace ssltls {

// A path field of SslParameters (260 units, maybe unterminated) or a caller's
// path as the UTF-8 text OpenSSL opens: OpenSSL 3 hands valid UTF-8 names to
// _wfopen, so every name the caller can spell reaches the right file.
std::string PathArg(const wchar_t* path, size_t maxUnits = static_cast<size_t>(-1));
std::string PathField(const WCHAR (&field)[260]);

// ANSI or UTF-8 text into a fixed wide field, truncated, always terminated.
void CopyToWideField(WCHAR* field, size_t units, const char* text, UINT codePage);
std::wstring Utf8ToWide(const std::string& text);

// OpenSSL's library state; false if it cannot be initialised.
bool InitLibrary();
// A context for one session: version-flexible method with TLS 1.2 as the
// floor, no pass-phrase prompt. Null on failure (nothing logged here).
SSL_CTX* NewContext();

// Socket I/O of a session whose socket is already attached: reads ahead
// into a large buffer and sends through a buffer of its own (see the source).
bool SetUpRecordIo(SSL* ssl);

// Server identity: certificate, key and the optional chain file.
bool LoadServerIdentity(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile,
                        const std::string& chainFile);
// Client identity for mutual authentication.
bool LoadClientIdentity(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile);
// Server side with mutual authentication: demand a client certificate, trust
// the CA file, check the revocation lists of the CRL file. kNoRevocationList:
// a CRL file was named but gave no list; *crlError says why (the file
// system's code, else ERROR_INVALID_DATA).
enum class ClientVerification { kReady, kFailed, kNoRevocationList };
ClientVerification SetUpClientVerification(SSL_CTX* ctx, SslVerifyInfo* info, const std::string& caFile,
                                           const std::string& crlFile, DWORD* crlError);

// How many objects of one kind (X509_LU_X509, X509_LU_CRL) a store holds.
int CountStoreObjects(X509_STORE* store, X509_LOOKUP_TYPE type);

// The reason a file load failed, for a caller that cleared the last error
// before it: what the file system said, else the content (ERROR_INVALID_DATA).
inline DWORD LoadFailure() {
    DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? code : ERROR_INVALID_DATA;
}

// What the peer presented, taken out of the session so it can be checked
// without holding the session's lock.
struct PeerCertificates {
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    PeerCertificates() = default;
    PeerCertificates(const PeerCertificates&) = delete;
    PeerCertificates& operator=(const PeerCertificates&) = delete;
    ~PeerCertificates();
};
void TakePeerCertificates(SSL* ssl, PeerCertificates* out);

// Verifies the peer certificate against the CA file and reads its common
// name (UTF-8); with checkHostName the name must resolve to peerAddr.
// No certificate passes (a server that did not ask for one).
bool VerifyPeer(const PeerCertificates& peer, const std::string& caFile, bool checkHostName, DWORD peerAddr,
                std::string* commonName, bool* hasName);

}  // namespace ssltls
