// Certificate, private-key and revocation-list files checked on their own.
#include "tcp/SslFileChecks.h"

#include "tcp/SslInternal.h"

using ssltls::LoadFailure;

// The last error is cleared before each load so a stale one is not reported.
DWORD SslCheckCertificateFile(const wchar_t* path) {
    std::string file = ssltls::PathArg(path);
    if (file.empty()) return ERROR_INVALID_DATA;
    if (!ssltls::InitLibrary()) return ERROR_INVALID_DATA;
    ssltls::OwnedX509Store store(X509_STORE_new());
    if (!store) return ERROR_NOT_ENOUGH_MEMORY;
    SetLastError(ERROR_SUCCESS);
    bool ok = X509_STORE_load_file(store.get(), file.c_str()) == 1;
    DWORD code = ok ? ERROR_SUCCESS : LoadFailure();
    // A file of revocation lists alone loads too, but is no certificate file.
    if (ok && ssltls::CountStoreObjects(store.get(), X509_LU_X509) == 0) code = ERROR_INVALID_DATA;
    ERR_clear_error();
    return code;
}

DWORD SslCheckPrivateKeyFile(const wchar_t* path) {
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    std::string file = ssltls::PathArg(path);
    if (file.empty()) return ERROR_INVALID_DATA;
    if (!ssltls::InitLibrary()) return ERROR_INVALID_DATA;
    ssltls::OwnedSslCtx ctx = ssltls::NewContext();
    if (!ctx) return ERROR_NOT_ENOUGH_MEMORY;
    SetLastError(ERROR_SUCCESS);
    bool ok = SSL_CTX_use_PrivateKey_file(ctx.get(), file.c_str(), SSL_FILETYPE_PEM) == 1;
    DWORD code = ok ? ERROR_SUCCESS : LoadFailure();
    ERR_clear_error();
    return code;
}

DWORD SslCheckRevocationListFile(const wchar_t* path) {
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    std::string file = ssltls::PathArg(path);
    if (file.empty()) return ERROR_INVALID_DATA;
    if (!ssltls::InitLibrary()) return ERROR_INVALID_DATA;
    ssltls::OwnedBio in(BIO_new(BIO_s_file()));
    if (!in) return ERROR_NOT_ENOUGH_MEMORY;
    SetLastError(ERROR_SUCCESS);
    DWORD code = ERROR_SUCCESS;
    if (BIO_read_filename(in.get(), file.c_str()) <= 0 ||
        !ssltls::OwnedX509Crl(PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr)))
        code = LoadFailure();
    ERR_clear_error();
    return code;
}

void SslThreadDetach() {
    // OpenSSL is linked in statically, so nothing else frees a leaving thread's state.
    if (ssltls::LibraryStarted()) OPENSSL_thread_stop();
}

// Before InitLibrary no thread can hold a TLS error; and ERR_clear_error
// would initialise OpenSSL in full, exit handler included.
void SslClearThreadErrors() {
    if (ssltls::LibraryStarted()) ERR_clear_error();
}

bool SslLibraryStart() { return ssltls::InitLibrary(); }

void SslLibraryUnload() {
    if (ssltls::LibraryStarted()) OPENSSL_cleanup();
}
