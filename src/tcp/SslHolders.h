// Holders of one OpenSSL reference each (or one OpenSSL allocation). The
// types are only declared here, so a class whose header must stay free of
// OpenSSL (CSslLayer) can hold them as members; the frees are in
// SslHolders.cpp, the one place that frees an OpenSSL object by hand.
#pragma once

#include "common/OwnedResource.h"

struct bio_st;
struct ssl_ctx_st;
struct ssl_st;
struct stack_st_GENERAL_NAME;
struct stack_st_X509;
struct x509_object_st;
struct x509_st;
struct X509_crl_st;
struct x509_store_ctx_st;
struct x509_store_st;

namespace ssltls {

void FreeOpenSsl(bio_st* v);
void FreeOpenSsl(ssl_ctx_st* v);
void FreeOpenSsl(ssl_st* v);
void FreeOpenSsl(stack_st_GENERAL_NAME* v);  // with its names
void FreeOpenSsl(stack_st_X509* v);          // with a reference to each certificate
void FreeOpenSsl(x509_object_st* v);
void FreeOpenSsl(x509_st* v);
void FreeOpenSsl(X509_crl_st* v);
void FreeOpenSsl(x509_store_ctx_st* v);
void FreeOpenSsl(x509_store_st* v);
void FreeOpenSsl(unsigned char* v);  // a buffer OpenSSL allocated for the caller

template <typename T>
struct OpenSslTraits {
    using Value = T*;
    static Value Empty() { return nullptr; }
    static bool IsValid(Value v) { return v != nullptr; }
    static void Close(Value v) { FreeOpenSsl(v); }
};

using OwnedBio = OwnedResource<OpenSslTraits<bio_st>>;
using OwnedSslCtx = OwnedResource<OpenSslTraits<ssl_ctx_st>>;
using OwnedSsl = OwnedResource<OpenSslTraits<ssl_st>>;
using OwnedGeneralNames = OwnedResource<OpenSslTraits<stack_st_GENERAL_NAME>>;
using OwnedX509Chain = OwnedResource<OpenSslTraits<stack_st_X509>>;
using OwnedX509Object = OwnedResource<OpenSslTraits<x509_object_st>>;
using OwnedX509 = OwnedResource<OpenSslTraits<x509_st>>;
using OwnedX509Crl = OwnedResource<OpenSslTraits<X509_crl_st>>;
using OwnedX509StoreCtx = OwnedResource<OpenSslTraits<x509_store_ctx_st>>;
using OwnedX509Store = OwnedResource<OpenSslTraits<x509_store_st>>;
using OwnedOpenSslBytes = OwnedResource<OpenSslTraits<unsigned char>>;

}  // namespace ssltls
