// A pcapng file of raw IPv4 packets, written through a buffer of fixed size:
// one section, one interface per dumped connection (name, description and
// comment), timestamps in nanoseconds.
#pragma once

#include "common/OwnedHandle.h"

#include <cstdint>
#include <string>
#include <vector>

class PcapngWriter {
public:
    // Creates (replaces) the file; false with the system's code in *error.
    bool Open(const wchar_t* path, DWORD* error);
    // Each interface before the packets that name it; answers its number.
    uint32_t AddInterface(const std::string& name, const std::string& description, const std::string& comment);
    // One packet starting with its IPv4 header; ns since 1970-01-01 UTC.
    void Packet(uint32_t interfaceId, uint64_t ns, const uint8_t* data, size_t size, const std::string& comment);
    // Writes out what is buffered; false with the system's code when a write failed.
    bool Close(DWORD* error);

private:
    void Put(const void* data, size_t size);
    void U16(uint16_t v) { Put(&v, 2); }
    void U32(uint32_t v) { Put(&v, 4); }
    void Pad(size_t size);
    void Option(uint16_t code, const std::string& value);
    static size_t OptionSize(const std::string& value);
    void Flush();

    OwnedHandle m_file;
    std::vector<uint8_t> m_buffer;
    uint32_t m_interfaces = 0;
    DWORD m_error = 0;
};

// The IPv4 and TCP headers of one segment, with their checksums, before the payload.
struct TcpSegment {
    uint32_t source = 0, destination = 0;  // network order, first octet in the low byte
    uint16_t sourcePort = 0, destinationPort = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t ipId = 0;
};
const uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpPsh = 0x08, kTcpAck = 0x10;
const size_t kHeadersBytes = 40;
// out holds kHeadersBytes + size; the payload is copied behind the headers.
void BuildSegment(const TcpSegment& s, const uint8_t* payload, size_t size, uint8_t* out);
