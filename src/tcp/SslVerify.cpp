// Verification of the peer: client certificates during the server's
// handshake (with the revocation lists), and the peer certificate afterwards.
#include "tcp/SslInternal.h"

#include <openssl/x509v3.h>

#include <cstring>
#include <utility>

namespace ssltls {

namespace {

// The first CRL in store whose issuer is name, or empty.
OwnedX509Crl FindCrl(X509_STORE* store, const X509_NAME* name) {
    OwnedX509StoreCtx lookup(X509_STORE_CTX_new());
    OwnedX509Object obj(X509_OBJECT_new());
    if (!lookup || !obj || !name || X509_STORE_CTX_init(lookup.get(), store, nullptr, nullptr) != 1 ||
        X509_STORE_CTX_get_by_subject(lookup.get(), X509_LU_CRL, name, obj.get()) != 1)
        return OwnedX509Crl();
    // The object's reference goes when it is freed; the caller gets one of its own.
    X509_CRL* crl = X509_OBJECT_get0_X509_CRL(obj.get());
    return OwnedX509Crl(crl && X509_CRL_up_ref(crl) == 1 ? crl : nullptr);
}

// 0 when the lists have nothing against cert, else the verification error.
int CheckAgainstCrls(X509_STORE* crls, X509* cert) {
    int error = X509_V_OK;
    // A list that this certificate issued must be intact and current.
    if (OwnedX509Crl own = FindCrl(crls, X509_get_subject_name(cert))) {
        EVP_PKEY* key = X509_get0_pubkey(cert);
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(own.get());
        if (key == nullptr || X509_CRL_verify(own.get(), key) <= 0)
            error = X509_V_ERR_CRL_SIGNATURE_FAILURE;
        else if (next == nullptr)
            error = X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD;
        else if (X509_cmp_current_time(next) < 0)
            error = X509_V_ERR_CRL_HAS_EXPIRED;
    }
    if (error != X509_V_OK) return error;
    // A root stands for itself: no list of its own issuer is asked for.
    if (X509_check_issued(cert, cert) == X509_V_OK) return X509_V_OK;
    // Lists were named, so every issuer in the chain has one: a certificate
    // whose issuer has none cannot be shown not to be revoked.
    OwnedX509Crl issuers = FindCrl(crls, X509_get_issuer_name(cert));
    if (!issuers) return X509_V_ERR_UNABLE_TO_GET_CRL;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(issuers.get());
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i)
        if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)), serial) == 0)
            return X509_V_ERR_CERT_REVOKED;
    return X509_V_OK;
}

// Called by OpenSSL for each certificate of the client's chain.
int VerifyClientCallback(int preliminary, X509_STORE_CTX* storeCtx) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) return preliminary;
    SslVerifyInfo* info = static_cast<SslVerifyInfo*>(SSL_get_app_data(ssl));
    // No CRL file named: nothing to check against.
    X509_STORE* crls = info ? info->crlStore.get() : nullptr;
    if (crls == nullptr || CountStoreObjects(crls, X509_LU_CRL) == 0) return preliminary;
    X509* cert = X509_STORE_CTX_get_current_cert(storeCtx);
    if (cert == nullptr) return preliminary;
    int error = CheckAgainstCrls(crls, cert);
    if (error != X509_V_OK) {
        X509_STORE_CTX_set_error(storeCtx, error);
        return 0;
    }
    return preliminary;
}

enum class CommonName { kNone, kRead, kUnusable };

// The subject's first commonName entry as UTF-8. One that holds a NUL is
// unusable: a resolver or a comparison would read it as something else
// ("localhost\0.attacker.example"), so such a certificate is refused.
CommonName ReadCommonName(X509* cert, std::string* out) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return CommonName::kNone;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    OwnedOpenSslBytes text(utf8);
    if (len < 0) return CommonName::kUnusable;
    std::string name(reinterpret_cast<char*>(text.get()), static_cast<size_t>(len));
    if (name.find('\0') != std::string::npos) return CommonName::kUnusable;
    *out = name;
    return CommonName::kRead;
}

// The names the certificate is for: its subjectAltName DNS entries and IPv4
// addresses, and the commonName only when there is no DNS entry.
struct CertificateNames {
    std::vector<std::string> hosts;
    std::vector<DWORD> addresses;  // network order
};

CertificateNames NamesOf(X509* cert, CommonName cnState, const std::string& cn) {
    CertificateNames names;
    OwnedGeneralNames alt(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; i < sk_GENERAL_NAME_num(alt.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alt.get(), i);
        int type = 0;
        ASN1_STRING* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(entry, &type));
        if (value == nullptr) continue;
        const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
        size_t len = static_cast<size_t>(ASN1_STRING_length(value));
        if (type == GEN_DNS) {
            std::string host(bytes, len);
            // Still a DNS entry, so the commonName stays out; it names nothing.
            if (host.find('\0') != std::string::npos) host.clear();
            names.hosts.push_back(host);
        } else if (type == GEN_IPADD && len == 4) {
            DWORD addr;
            memcpy(&addr, bytes, sizeof(addr));
            names.addresses.push_back(addr);
        }
    }
    if (names.hosts.empty() && cnState == CommonName::kRead) names.hosts.push_back(cn);
    return names;
}

// Whether one of the addresses the name resolves to is peerAddr.
bool NameResolvesTo(const std::string& name, DWORD peerAddr) {
    if (name.empty() || name.find('*') != std::string::npos) return false;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
    bool match = false;
    for (addrinfo* a = found; a != nullptr && !match; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
        match = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == peerAddr;
    }
    freeaddrinfo(found);
    return match;
}

// Dialled by host name: the certificate must name that host (no partial
// wildcards such as "w*.example.com"), and the host must resolve to the
// peer. Dialled by address: one of the certificate's names must be the
// peer's address or resolve to it.
bool HostMatches(X509* cert, const CertificateNames& names, const PeerCheck& check) {
    if (!check.dialledName.empty()) {
        return X509_check_host(cert, check.dialledName.data(), check.dialledName.size(),
                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1 &&
               NameResolvesTo(check.dialledName, check.peerAddr);
    }
    for (DWORD addr : names.addresses)
        if (addr == check.peerAddr) return true;
    for (const std::string& host : names.hosts)
        if (NameResolvesTo(host, check.peerAddr)) return true;
    return false;
}

}  // namespace

ClientVerification SetUpClientVerification(SSL_CTX* ctx, SslVerifyInfo* info, const std::string& caFile,
                                           const std::string& crlFile, DWORD* crlError) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyClientCallback);
    if (caFile.empty() || SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
        return ClientVerification::kFailed;
    // Tell clients which authorities we accept (OpenSSL drops duplicate names).
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str())) SSL_CTX_set_client_CA_list(ctx, names);

    OwnedX509Store owned(X509_STORE_new());
    if (!owned) return ClientVerification::kFailed;
    // The store owns its lookup.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(owned.get(), X509_LOOKUP_file());
    if (lookup == nullptr) return ClientVerification::kFailed;
    X509_STORE* store = owned.get();
    info->crlStore = std::move(owned);
    // An empty path means no revocation lists. A named file must give at
    // least one: one that is missing, unreadable or holds none would
    // otherwise accept every revoked certificate without a word.
    if (crlFile.empty()) return ClientVerification::kReady;
    SetLastError(ERROR_SUCCESS);
    X509_LOOKUP_load_file(lookup, crlFile.c_str(), X509_FILETYPE_PEM);
    DWORD loadError = LoadFailure();
    ERR_clear_error();
    if (CountStoreObjects(store, X509_LU_CRL) > 0) return ClientVerification::kReady;
    *crlError = loadError;
    return ClientVerification::kNoRevocationList;
}

int CountStoreObjects(X509_STORE* store, X509_LOOKUP_TYPE type) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    int count = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == type) ++count;
    return count;
}

void TakePeerCertificates(SSL* ssl, PeerCertificates* out) {
    out->cert.reset(SSL_get1_peer_certificate(ssl));
    // A copy of the session's chain holding its own reference to each certificate.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) out->chain.reset(X509_chain_up_ref(chain));
}

OwnedX509Store LoadTrustStore(const std::string& caFile) {
    OwnedX509Store store(X509_STORE_new());
    if (store && X509_STORE_load_file(store.get(), caFile.c_str()) != 1) store.reset();
    ERR_clear_error();
    return store;
}

bool VerifyPeer(const PeerCertificates& peer, X509_STORE* trust, const std::string& caFile, const PeerCheck& check,
                std::string* commonName, bool* hasName) {
    X509* cert = peer.cert.get();
    if (cert == nullptr) return true;
    OwnedX509Store loaded;
    if (trust == nullptr) {
        loaded = LoadTrustStore(caFile);
        trust = loaded.get();
    }
    OwnedX509StoreCtx owned(X509_STORE_CTX_new());
    X509_STORE_CTX* verify = owned.get();
    // The peer's own chain supplies intermediates; trust comes only from the
    // CA file. A server's certificate must be made for serving and a
    // client's for clients (extended key usage), with keys and signatures
    // of the context's security level.
    bool ok = trust && verify && X509_STORE_CTX_init(verify, trust, cert, peer.chain.get()) == 1 &&
              X509_STORE_CTX_set_purpose(verify, check.server ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER) ==
                  1;
    if (ok) {
        X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(verify), kSecurityLevel);
        ok = X509_verify_cert(verify) == 1;
    }
    owned.reset();
    ERR_clear_error();
    if (!ok) return false;

    std::string cn;
    CommonName cnState = ReadCommonName(cert, &cn);
    if (cnState == CommonName::kUnusable) return false;
    if (cnState == CommonName::kRead) {
        *commonName = cn;
        *hasName = true;
    }
    if (!check.checkHostName) return true;
    return HostMatches(cert, NamesOf(cert, cnState, cn), check);
}

}  // namespace ssltls
