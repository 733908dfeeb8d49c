// What the targets share: reading an input from the front (fixed fields
// first, then the rest as the bytes under test, so seeds are easy to
// write), heap blocks of exactly the size under test (so AddressSanitizer
// sees the first byte read or written past the end), and checks that abort
// with the reason, which libFuzzer then reports as a finding.
#pragma once

#include "common/Portable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // 0 once the input is used up.
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    uint32_t Dword() { return static_cast<uint32_t>(Word()) | static_cast<uint32_t>(Word()) << 16; }
    uint64_t Qword() { return static_cast<uint64_t>(Dword()) | static_cast<uint64_t>(Dword()) << 32; }
    // Everything not read yet.
    const uint8_t* Rest(size_t* size) {
        *size = m_size - m_pos;
        const uint8_t* p = m_data + m_pos;
        m_pos = m_size;
        return p;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A heap block of exactly n elements (n may be 0), optionally a copy of from.
template <typename T>
class Exact {
public:
    explicit Exact(size_t n, const void* from = nullptr) : m_p(new T[n ? n : 0]), m_n(n) {
        if (from && n) std::memcpy(m_p.get(), from, n * sizeof(T));
    }
    T* get() { return m_p.get(); }
    size_t size() const { return m_n; }

private:
    std::unique_ptr<T[]> m_p;
    size_t m_n;
};

// Small deterministic steps (read sizes and the like) from a seed in the input.
class Steps {
public:
    explicit Steps(uint32_t seed) : m_state(seed * 2654435761u + 1) {}
    // 1 to max.
    uint32_t Next(uint32_t max) {
        m_state = m_state * 1103515245u + 12345u;
        return 1 + (m_state >> 8) % (max ? max : 1);
    }

private:
    uint32_t m_state;
};
