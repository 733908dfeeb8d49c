// Byte streams whose every byte can be checked where it arrives: a writer
// sends the stream keyed by a seed in chunks of varying size, a reader takes
// it in reads of varying size and compares each byte, both through the DLL.
#pragma once

#include "helpers/DllApi.h"

#include <cstdint>
#include <string>

namespace streamcheck {

// Byte `offset` of the stream keyed by `seed`.
inline uint8_t StreamByte(uint64_t offset, uint32_t seed) {
    uint32_t x = static_cast<uint32_t>(offset >> 2) * 0x9E3779B1u ^ seed;
    x ^= x >> 15;
    x *= 0x85EBCA77u;
    x ^= x >> 13;
    return static_cast<uint8_t>(x >> ((offset & 3) * 8));
}

// 1..max; sizes vary so record and read boundaries fall everywhere.
inline uint32_t NextSize(uint32_t* state, uint32_t max) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return 1 + *state % max;
}

// One direction of one connection: `bytes` of the stream keyed by `seed`.
struct Direction {
    explicit Direction(uint32_t s, uint64_t n = 0) : seed(s), bytes(n) {}
    uint32_t seed;
    uint64_t bytes;
    uint64_t written = 0;
    uint64_t read = 0;
    uint64_t firstMismatch = UINT64_MAX;
    DWORD writeError = 0, readError = 0;

    bool Complete() const { return written == bytes && read == bytes && firstMismatch == UINT64_MAX; }
    std::string Describe(const char* name) const;
};

// Each returns once its direction is done, a call failed, or deadlineMs
// have passed since `start` (a GetTickCount value).
void Write(KSHANDLE h, Direction* d, DWORD start, DWORD deadlineMs, uint32_t maxChunk = 256 * 1024);
void Read(KSHANDLE h, Direction* d, DWORD start, DWORD deadlineMs, uint32_t maxChunk = 256 * 1024);

}  // namespace streamcheck
