/*
 * Hashes data piece by piece through CryptoAPI; if setup fails, m_hash stays 0, Add does nothing
 * and Hex returns its fallback text.
 */
#include "Sha256.h"

Sha256::Sha256() {
    if (CryptAcquireContextW(&m_prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        if (!CryptCreateHash(m_prov, CALG_SHA_256, 0, 0, &m_hash)) m_hash = 0;
    }
}

Sha256::~Sha256() {
    if (m_hash) CryptDestroyHash(m_hash);
    if (m_prov) CryptReleaseContext(m_prov, 0);
}

void Sha256::Add(const void* data, DWORD n) {
    if (m_hash && n > 0) CryptHashData(m_hash, static_cast<const BYTE*>(data), n, 0);
}

std::string Sha256::Hex() {
    BYTE digest[32];
    DWORD len = sizeof(digest);
    // Reading the value finishes the hash, so data can no longer be added afterwards.
    if (!m_hash || !CryptGetHashParam(m_hash, HP_HASHVAL, digest, &len, 0) || len != sizeof(digest)) {
        return "unavailable";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}
