// Messages on a tunnel pipe, both ways: decoding never reads past the
// bytes that arrived nor past the message's Length, hands out a body only
// when the type's part is all there, and the body lies inside the message.
// A message with its body decodes, encodes and decodes again to the same
// fields (through the library's data and bandwidth builders too); an
// encoding never writes past the room it is given.
//
// Input: the message bytes.
#include "FuzzInput.h"
#include "tunnels/TunnelCodec.h"

using namespace tunnelwire;

namespace {

void SameFields(const Notice& a, const Notice& b) {
    FUZZ_CHECK(a.type == b.type);
    FUZZ_CHECK(a.header.RequestId == b.header.RequestId);
    FUZZ_CHECK(a.header.Status == b.header.Status);
    FUZZ_CHECK(a.header.Type == b.header.Type);
    FUZZ_CHECK(a.header.portId == b.header.portId);
    FUZZ_CHECK(a.header.dwConnId == b.header.dwConnId);
    FUZZ_CHECK(a.header.dwStatus == b.header.dwStatus);
    FUZZ_CHECK(a.header.dwOpenId == b.header.dwOpenId);
    FUZZ_CHECK(a.hasBody == b.hasBody);
    FUZZ_CHECK(a.limit == b.limit);
    FUZZ_CHECK(a.s3Length == b.s3Length);
    FUZZ_CHECK(a.dataSize == b.dataSize);
    if (a.dataSize) FUZZ_CHECK(std::memcmp(a.data, b.data, a.dataSize) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    Exact<BYTE> msg(size, data);
    const DWORD received = static_cast<DWORD>(size);
    Notice n;
    if (!Decode(msg.get(), received, &n)) {
        FUZZ_CHECK(size < kTypedSize || wire::ReadDword(data, 0) < kTypedSize || wire::ReadDword(data, 0) > size);
        return 0;
    }
    FUZZ_CHECK(n.length == wire::ReadDword(data, 0) && n.length >= kTypedSize && n.length <= received);
    FUZZ_CHECK(n.type == wire::ReadDword(data, 12));
    // The header as the message holds it; what lies past its Length reads as 0.
    const BYTE* header = reinterpret_cast<const BYTE*>(&n.header);
    for (DWORD i = 0; i < kHeaderSize; ++i) FUZZ_CHECK(header[i] == (i < n.length ? data[i] : 0));
    if (n.data) {
        FUZZ_CHECK(n.hasBody);
        FUZZ_CHECK(n.data >= msg.get() + kHeaderSize && n.data + n.dataSize == msg.get() + n.length);
        // What the tunnel manager copies or hands the bridge.
        Exact<BYTE> body(n.dataSize, n.data);
    }
    if (n.type == PROXYAPI_DATA && n.hasBody) FUZZ_CHECK(n.dataSize == n.length - kHeaderSize);
    if (n.type == PROXYAPI_S3_DATA && n.hasBody) FUZZ_CHECK(n.dataSize == n.length - kS3SourceOffset);
    if (n.type == PROXYAPI_BANDWIDTH && n.hasBody) FUZZ_CHECK(n.limit == wire::ReadDword(data, kLimitOffset));

    // The pipe client has checked Length: ReadNotice reads the same.
    Notice again;
    FUZZ_CHECK(ReadNotice(msg.get(), &again));
    SameFields(n, again);

    if (!n.hasBody) return 0;
    const DWORD encodedSize = EncodedSize(n);
    FUZZ_CHECK(encodedSize >= kHeaderSize);
    Exact<BYTE> tooSmall(encodedSize - 1);
    FUZZ_CHECK(Encode(n, tooSmall.get(), encodedSize - 1) == 0);
    Exact<BYTE> encoded(encodedSize);
    FUZZ_CHECK(Encode(n, encoded.get(), encodedSize) == encodedSize);
    FUZZ_CHECK(wire::ReadDword(encoded.get(), 0) == encodedSize);
    Notice round;
    FUZZ_CHECK(Decode(encoded.get(), encodedSize, &round));
    SameFields(n, round);

    // The library's own builders: only the fields they are given, 0 elsewhere.
    Notice built;
    Exact<BYTE> rebuilt(encodedSize);
    if (n.type == PROXYAPI_DATA) {
        built.type = PROXYAPI_DATA;
        built.header = MakeHeader(PROXYAPI_DATA, 0, n.header.dwConnId, 0);
        built.data = n.data;
        built.dataSize = n.dataSize;
        FUZZ_CHECK(EncodeData(rebuilt.get(), encodedSize - 1, n.header.dwConnId, n.data, n.dataSize) == 0);
        FUZZ_CHECK(EncodeData(rebuilt.get(), encodedSize, n.header.dwConnId, n.data, n.dataSize) == encodedSize);
        FUZZ_CHECK(Decode(rebuilt.get(), encodedSize, &round));
    } else if (n.type == PROXYAPI_BANDWIDTH) {
        built.type = PROXYAPI_BANDWIDTH;
        built.header = MakeHeader(PROXYAPI_BANDWIDTH, n.header.portId, 0, 0);
        built.limit = n.limit;
        BYTE bandwidth[kBandwidthSize];
        EncodeBandwidth(bandwidth, n.header.portId, n.limit);
        FUZZ_CHECK(Decode(bandwidth, kBandwidthSize, &round));
    } else {
        return 0;
    }
    built.header.Length = 0;
    built.hasBody = true;
    SameFields(built, round);
    return 0;
}
