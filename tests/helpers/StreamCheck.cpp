/*
 * Sends and checks one direction of a keyed byte stream through the library. Write and Read keep
 * their progress in the same Direction but touch different fields of it, and both derive each
 * expected byte from its offset and the seed, so no copy of the data has to be shared.
 */
#include "helpers/StreamCheck.h"

#include <sstream>
#include <vector>

namespace streamcheck {

std::string Direction::Describe(const char* name) const {
    std::ostringstream s;
    s << name << ": written " << written << ", read " << read << " of " << bytes << ", write error " << writeError
      << ", read error " << readError << ", first mismatch ";
    if (firstMismatch == UINT64_MAX)
        s << "none";
    else
        s << firstMismatch;
    return s.str();
}

void Write(KSHANDLE h, Direction* d, DWORD start, DWORD deadlineMs, uint32_t maxChunk) {
    DllApi& api = DllApi::Get();
    std::vector<char> buf(maxChunk);
    // NextSize would stay at zero for ever from a zero state; the set low bit rules that out.
    uint32_t sizes = d->seed | 1;
    while (d->written < d->bytes && GetTickCount() - start < deadlineMs) {
        uint32_t n = NextSize(&sizes, maxChunk);
        if (n > d->bytes - d->written) n = static_cast<uint32_t>(d->bytes - d->written);
        for (uint32_t i = 0; i < n; ++i) buf[i] = static_cast<char>(StreamByte(d->written + i, d->seed));
        DWORD count = n;
        if (!api.KsWriteData(h, buf.data(), &count, 0)) {
            d->writeError = GetLastError();
            return;
        }
        d->written += n;
    }
}

void Read(KSHANDLE h, Direction* d, DWORD start, DWORD deadlineMs, uint32_t maxChunk) {
    DllApi& api = DllApi::Get();
    std::vector<char> buf(maxChunk);
    // Another start value than the writer's, so the cuts differ: seed 2 gives 3 there and 15 here.
    uint32_t sizes = d->seed * 7 | 1;
    while (d->read < d->bytes && GetTickCount() - start < deadlineMs) {
        DWORD count = NextSize(&sizes, maxChunk);
        if (count > d->bytes - d->read) count = static_cast<DWORD>(d->bytes - d->read);
        if (!api.KsReadData(h, buf.data(), &count, 5000)) {
            // A quiet spell is no error; the loop tries again until the deadline ends it.
            if (GetLastError() == ERROR_TIMEOUT) continue;
            d->readError = GetLastError();
            return;
        }
        for (DWORD i = 0; i < count; ++i) {
            // Keeps the first bad offset only and reads on, so the byte totals remain meaningful.
            if (static_cast<uint8_t>(buf[i]) != StreamByte(d->read + i, d->seed) && d->firstMismatch == UINT64_MAX)
                d->firstMismatch = d->read + i;
        }
        d->read += count;
    }
}

}  // namespace streamcheck
