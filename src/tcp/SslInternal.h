// What the TLS layer's sources share. Only they include OpenSSL.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"
#include "tcp/SslLayer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "tcp/SslHolders.h"

#include <string>
#include <vector>

// Attached to a server-side SSL as application data, for the verification callback.
struct SslVerifyInfo {
    SSL_CTX* ctx = nullptr;  // ctx, ssl and socket are the layer's, borrowed
    SSL* ssl = nullptr;
    SOCKET socket = INVALID_SOCKET;
    ssltls::OwnedX509Store crlStore;  // revocation lists of the CRL file, or empty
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

// What every context and every peer check holds to (see NewContext).
const int kSecurityLevel = 2;
const char* const kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

// OpenSSL's library state; false if it cannot be initialised. Every use of
// OpenSSL comes after it: its first initialisation decides that no exit
// handler is registered.
bool InitLibrary();
// Whether InitLibrary succeeded in this process.
bool LibraryStarted();
// A context: version-flexible method with TLS 1.2 as the floor, no
// pass-phrase prompt, no session resumption. Empty on failure (nothing logged here).
OwnedSslCtx NewContext();

// A reference of the caller's own to a shared object; empty for null or
// when the count cannot be raised.
inline OwnedSslCtx UpRef(SSL_CTX* ctx) { return OwnedSslCtx(ctx && SSL_CTX_up_ref(ctx) == 1 ? ctx : nullptr); }
inline OwnedX509Store UpRef(X509_STORE* store) {
    return OwnedX509Store(store && X509_STORE_up_ref(store) == 1 ? store : nullptr);
}

// What tells one version of a file from another: its size and times. A file
// renamed over the path is created later; a write or a rename sets the change
// time, which programs that restore the last-write time leave alone.
struct FileIdentity {
    ULONGLONG size = 0;
    ULONGLONG created = 0;
    ULONGLONG lastWrite = 0;
    ULONGLONG changed = 0;
    bool operator==(const FileIdentity& o) const;
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};
// Opens the file for reading as OpenSSL does and reads its identity; false
// when it cannot be opened (missing, locked, no access).
bool ReadFileIdentity(const std::string& path, FileIdentity* out);

// The files a session's context and its peer check are made from; fields a
// role does not read stay empty.
struct ContextFiles {
    bool server = false;
    bool mutual = false;
    std::string cert, key, chain, ca, crl;
    bool operator==(const ContextFiles& o) const;
};
ContextFiles FilesOf(bool server, const SslParameters* params);
// Whether the peer's certificate will be checked against the CA file.
bool ChecksPeer(const ContextFiles& files);

// A configured context with what its sessions borrow: the revocation lists
// (server with mutual authentication) and the CA store for the peer check
// (null: the check reads the CA file itself). Each member holds a reference.
struct ContextSet {
    OwnedSslCtx ctx;
    OwnedX509Store crls;
    OwnedX509Store trust;
};

// The identities of a request's files, read before its context is made.
struct FileStamp {
    std::vector<FileIdentity> ids;
    bool complete = false;  // every file opened
};

// Sessions whose files are the same, unchanged since, share one context:
// making a context and decoding its PEM files costs more than a handshake.
// Every lookup reads each file's identity again, so a replaced file is
// decoded anew and a missing or locked one fails as if nothing were kept.
// Bounded; emptied by KsCleanUp.
namespace shared_contexts {
// Reads the identities into *stamp; true with references in *out when a set
// made from exactly these files is kept. A set whose files changed or cannot
// be opened is dropped.
bool Find(const ContextFiles& files, FileStamp* stamp, ContextSet* out);
// Keeps references to a set made after *stamp was read (not when a file
// could not be opened then).
void Store(const ContextFiles& files, const FileStamp& stamp, SSL_CTX* ctx, X509_STORE* crls, X509_STORE* trust);
void Clear();
size_t Count();
const size_t kMaxSets = 16;
}  // namespace shared_contexts

// The CA file as a store for the peer check; empty if it does not load.
OwnedX509Store LoadTrustStore(const std::string& caFile);

// Record buffers of a session whose socket is attached (SslRecordIo.cpp):
// small ones to start with, large ones while the session moves bulk data,
// none while it is quiet. The layer reports what the session does.
const size_t kReadAheadBytes = 448 * 1024;
const size_t kSendBufferBytes = 128 * 1024;
void SetUpRecordIo(SSL* ssl);
void AfterRead(SSL* ssl, RecordBuffers* state, int count);
// The socket had nothing more to read.
void AfterSocketDry(SSL* ssl, RecordBuffers* state);
void BeforeWrite(SSL* ssl, RecordBuffers* state, int count);
// Everything written has been sent.
void AfterSent(SSL* ssl, RecordBuffers* state);

// OpenSSL's allocations go through the C runtime's heap, except that blocks
// of the two large buffer sizes are kept in a small stock when freed, so a
// session can take and return them as often as it likes (SslMemory.cpp).
// Installed before OpenSSL's first allocation; false when it came too late.
bool UseBufferStock();
// Frees the blocks in stock.
void ReleaseBufferStock();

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
    OwnedX509 cert;
    OwnedX509Chain chain;
};
void TakePeerCertificates(SSL* ssl, PeerCertificates* out);

// What the peer check asks besides the chain.
struct PeerCheck {
    bool server = false;          // this end serves: the peer is a client
    bool checkHostName = false;
    DWORD peerAddr = 0;           // network order
    std::string dialledName;      // UTF-8; empty: dialled by address (or accepted)
};

// Verifies the peer certificate against the CA file (trust: that file
// already loaded, or null) for the peer's role, and reads its commonName
// (UTF-8; *hasName false when it has none). With checkHostName the
// certificate's names must fit the peer (HostMatches in SslVerify.cpp). No
// certificate passes (a server that did not ask for one).
bool VerifyPeer(const PeerCertificates& peer, X509_STORE* trust, const std::string& caFile, const PeerCheck& check,
                std::string* commonName, bool* hasName);

}  // namespace ssltls
