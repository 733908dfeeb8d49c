// Receive-queue entries of a tunnel connection. Built from a data message
// and read back in pieces of any size, an entry gives exactly the message's
// payload, in order, its count falling to 0. An entry whose bytes are not
// trusted (any count, any Length) is either refused or read only inside
// its payload.
//
// Input: mode (1 byte: even builds from a message, odd reads raw entry
// bytes), read-size seed (1 byte), largest read (1 byte), then the message
// or the entry.
#include "FuzzInput.h"
#include "tunnels/TunnelRecvEntry.h"

#include <vector>

namespace {

void FromMessage(const uint8_t* bytes, size_t size, Steps* reads, uint32_t largestRead) {
    tunnelwire::Notice n;
    if (!tunnelwire::Decode(bytes, static_cast<DWORD>(size), &n) || n.type != PROXYAPI_DATA || !n.hasBody) return;
    const DWORD entrySize = recventry::SizeFor(n.dataSize);
    FUZZ_CHECK(entrySize == n.dataSize + recventry::kDataOffset);
    Exact<BYTE> tooSmall(entrySize - 1);
    FUZZ_CHECK(recventry::Build(tooSmall.get(), entrySize - 1, n.header, n.data, n.dataSize) == 0);
    Exact<BYTE> entry(entrySize);
    FUZZ_CHECK(recventry::Build(entry.get(), entrySize, n.header, n.data, n.dataSize) == entrySize);
    // The header as received follows the count.
    FUZZ_CHECK(std::memcmp(entry.get() + recventry::kCountSize, bytes, tunnelwire::kHeaderSize) == 0);

    std::vector<BYTE> read;
    DWORD left = n.dataSize;
    while (left > 0) {
        const DWORD room = reads->Next(largestRead);
        Exact<BYTE> out(room);
        DWORD after = 0;
        const DWORD got = recventry::Take(entry.get(), entrySize, out.get(), room, &after);
        FUZZ_CHECK(got == (room < left ? room : left));
        FUZZ_CHECK(after == left - got);
        read.insert(read.end(), out.get(), out.get() + got);
        left = after;
    }
    FUZZ_CHECK(read.size() == n.dataSize);
    if (n.dataSize) FUZZ_CHECK(std::memcmp(read.data(), n.data, n.dataSize) == 0);
    DWORD after = 1;
    BYTE spare[4];
    FUZZ_CHECK(recventry::Take(entry.get(), entrySize, spare, sizeof(spare), &after) == 0 && after == 0);
}

void Untrusted(const uint8_t* bytes, size_t size, DWORD room) {
    Exact<BYTE> entry(size, bytes);
    const DWORD entrySize = static_cast<DWORD>(size);
    const BYTE* next = nullptr;
    DWORD count = 0;
    if (!recventry::Unread(entry.get(), entrySize, &next, &count)) {
        FUZZ_CHECK(next == nullptr && count == 0);
        return;
    }
    // Only payload bytes are ever handed out.
    FUZZ_CHECK(next >= entry.get() + recventry::kDataOffset);
    FUZZ_CHECK(next + count <= entry.get() + entrySize);
    Exact<BYTE> out(room);
    DWORD after = 0;
    const DWORD got = recventry::Take(entry.get(), entrySize, out.get(), room, &after);
    FUZZ_CHECK(got == (room < count ? room : count) && after == count - got);
    if (got) FUZZ_CHECK(std::memcmp(out.get(), bytes + (next - entry.get()), got) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    Steps reads(in.Byte());
    const uint32_t largestRead = 1 + in.Byte();
    size_t n = 0;
    const uint8_t* rest = in.Rest(&n);
    if (n > 0xFFFFFFFFu - 64) return 0;
    if (mode % 2 == 0)
        FromMessage(rest, n, &reads, largestRead);
    else
        Untrusted(rest, n, largestRead);
    return 0;
}
