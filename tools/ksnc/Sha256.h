// SHA-256 of a byte stream, through the system's crypto provider.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Add(const void* data, DWORD n);
    // Lower-case hex, or "unavailable" when the provider could not be used.
    std::string Hex();

private:
    HCRYPTPROV m_prov = 0;
    HCRYPTHASH m_hash = 0;
};
