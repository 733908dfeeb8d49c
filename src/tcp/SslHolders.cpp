// The frees of the OpenSSL holders (SslHolders.h).
#include "tcp/SslHolders.h"

#include "tcp/SslInternal.h"

#include <openssl/x509v3.h>

namespace ssltls {

void FreeOpenSsl(BIO* v) { BIO_free(v); }
void FreeOpenSsl(SSL_CTX* v) { SSL_CTX_free(v); }
void FreeOpenSsl(SSL* v) { SSL_free(v); }
void FreeOpenSsl(GENERAL_NAMES* v) { GENERAL_NAMES_free(v); }
void FreeOpenSsl(STACK_OF(X509)* v) { sk_X509_pop_free(v, X509_free); }
void FreeOpenSsl(X509_OBJECT* v) { X509_OBJECT_free(v); }
void FreeOpenSsl(X509* v) { X509_free(v); }
void FreeOpenSsl(X509_CRL* v) { X509_CRL_free(v); }
void FreeOpenSsl(X509_STORE_CTX* v) { X509_STORE_CTX_free(v); }
void FreeOpenSsl(X509_STORE* v) { X509_STORE_free(v); }
void FreeOpenSsl(unsigned char* v) { OPENSSL_free(v); }

}  // namespace ssltls
