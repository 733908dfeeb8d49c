// The tunnel messages as the stand-in service reads and writes them: each
// field put at and read from its offset in the 32-byte message header, by
// this file alone. The service never borrows the library's codec, so a
// fault in that codec shows in the tests instead of cancelling out between
// the two ends.
#pragma once

#include <windows.h>

#include <string>

namespace svcwire {

// Message types.
const DWORD kListen = 0;
const DWORD kOpen = 1;
const DWORD kAccepted = 2;
const DWORD kClosed = 3;
const DWORD kUnlisten = 4;
const DWORD kData = 5;
const DWORD kBandwidth = 6;
const DWORD kCloudData = 7;
const DWORD kCloudConfig = 8;

const DWORD kTypedBytes = 16;      // Length, RequestId, Status, Type
const DWORD kHeaderBytes = 32;     // and portId, dwConnId, dwStatus, dwOpenId
const DWORD kLimitAt = 32;         // a bandwidth message's dwLimit
const DWORD kBandwidthBytes = 36;
const DWORD kTransitPortBit = 0x80000000u;  // in a listen's portId
const DWORD kOpenNoticeFailed = 1;          // an open notice's dwStatus: failed with an error

struct Message {
    DWORD length = 0;
    DWORD requestId = 0;
    DWORD status = 0;
    DWORD type = 0;
    DWORD portId = 0;
    DWORD connId = 0;
    DWORD result = 0;  // dwStatus
    DWORD openId = 0;
};

inline DWORD Get(const BYTE* p, DWORD at) {
    return static_cast<DWORD>(p[at]) | static_cast<DWORD>(p[at + 1]) << 8 | static_cast<DWORD>(p[at + 2]) << 16 |
           static_cast<DWORD>(p[at + 3]) << 24;
}

inline void Put(char* p, DWORD at, DWORD v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The header fields the size bytes hold; a field they do not reach reads 0.
inline Message Parse(const BYTE* p, DWORD size) {
    Message m;
    DWORD* fields[] = {&m.length, &m.requestId, &m.status, &m.type, &m.portId, &m.connId, &m.result, &m.openId};
    for (DWORD i = 0; i < 8 && 4 * i + 4 <= size; ++i) *fields[i] = Get(p, 4 * i);
    return m;
}

// The 32-byte header of m into out, with Length 32 + bodySize.
inline void PutHeader(char* out, const Message& m, DWORD bodySize) {
    const DWORD fields[] = {kHeaderBytes + bodySize, m.requestId, m.status, m.type, m.portId, m.connId, m.result, m.openId};
    for (DWORD i = 0; i < 8; ++i) Put(out, 4 * i, fields[i]);
}

inline std::string Build(const Message& m, const void* body = nullptr, DWORD bodySize = 0) {
    std::string s(kHeaderBytes, '\0');
    PutHeader(&s[0], m, bodySize);
    if (bodySize) s.append(static_cast<const char*>(body), bodySize);
    return s;
}

inline Message Make(DWORD type, DWORD portId, DWORD connId, DWORD openId = 0, DWORD result = 0) {
    Message m;
    m.type = type;
    m.portId = portId;
    m.connId = connId;
    m.openId = openId;
    m.result = result;
    return m;
}

}  // namespace svcwire
