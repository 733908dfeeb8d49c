#include "PcapngWriter.h"

#include <cstring>

namespace {

const size_t kBufferBytes = 256 * 1024;
const uint32_t kSectionHeader = 0x0A0D0D0A, kInterfaceBlock = 1, kEnhancedPacket = 6;
const uint16_t kLinkTypeRaw = 101;  // LINKTYPE_RAW: each packet starts with its IP header
const uint16_t kOptEnd = 0, kOptComment = 1, kIfName = 2, kIfDescription = 3, kIfTsResol = 9, kShbUserAppl = 4;

size_t Padded(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

uint32_t Sum16(const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    return sum;
}

uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void Be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Be32(uint8_t* p, uint32_t v) {
    Be16(p, static_cast<uint16_t>(v >> 16));
    Be16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

bool PcapngWriter::Open(const wchar_t* path, DWORD* error) {
    m_file.reset(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (!m_file.valid()) {
        *error = GetLastError();
        return false;
    }
    m_buffer.reserve(kBufferBytes);
    const std::string app = "ksdump";
    const uint32_t total = static_cast<uint32_t>(28 + OptionSize(app) + 4);
    U32(kSectionHeader);
    U32(total);
    U32(0x1A2B3C4D);
    U16(1);
    U16(0);
    U32(0xFFFFFFFFu);  // section length unknown
    U32(0xFFFFFFFFu);
    Option(kShbUserAppl, app);
    U32(kOptEnd);
    U32(total);
    return true;
}

// An option's length field is 16 bits: longer values are cut.
const size_t kMaxOptionBytes = 0xFFF0;

size_t PcapngWriter::OptionSize(const std::string& value) {
    if (value.empty()) return 0;
    return 4 + Padded(value.size() > kMaxOptionBytes ? kMaxOptionBytes : value.size());
}

void PcapngWriter::Option(uint16_t code, const std::string& value) {
    if (value.empty()) return;
    const size_t n = value.size() > kMaxOptionBytes ? kMaxOptionBytes : value.size();
    U16(code);
    U16(static_cast<uint16_t>(n));
    Put(value.data(), n);
    Pad(n);
}

uint32_t PcapngWriter::AddInterface(const std::string& name, const std::string& description,
                                    const std::string& comment) {
    const std::string resolution(1, '\x09');  // 10^-9 s
    const uint32_t total = static_cast<uint32_t>(20 + OptionSize(name) + OptionSize(description) +
                                                 OptionSize(comment) + OptionSize(resolution) + 4);
    U32(kInterfaceBlock);
    U32(total);
    U16(kLinkTypeRaw);
    U16(0);
    U32(0);  // no snap length
    Option(kIfName, name);
    Option(kIfDescription, description);
    Option(kOptComment, comment);
    Option(kIfTsResol, resolution);
    U32(kOptEnd);
    U32(total);
    return m_interfaces++;
}

void PcapngWriter::Packet(uint32_t interfaceId, uint64_t ns, const uint8_t* data, size_t size,
                          const std::string& comment) {
    const size_t options = comment.empty() ? 0 : OptionSize(comment) + 4;
    const uint32_t total = static_cast<uint32_t>(32 + Padded(size) + options);
    U32(kEnhancedPacket);
    U32(total);
    U32(interfaceId);
    U32(static_cast<uint32_t>(ns >> 32));
    U32(static_cast<uint32_t>(ns));
    U32(static_cast<uint32_t>(size));
    U32(static_cast<uint32_t>(size));
    Put(data, size);
    Pad(size);
    if (!comment.empty()) {
        Option(kOptComment, comment);
        U32(kOptEnd);
    }
    U32(total);
}

void PcapngWriter::Put(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        if (m_buffer.size() == kBufferBytes) Flush();
        const size_t room = kBufferBytes - m_buffer.size();
        const size_t k = size < room ? size : room;
        m_buffer.insert(m_buffer.end(), p, p + k);
        p += k;
        size -= k;
    }
}

void PcapngWriter::Pad(size_t size) {
    static const uint8_t zeros[4] = {};
    Put(zeros, Padded(size) - size);
}

void PcapngWriter::Flush() {
    size_t done = 0;
    while (done < m_buffer.size() && m_error == 0) {
        DWORD written = 0;
        if (!WriteFile(m_file.get(), m_buffer.data() + done, static_cast<DWORD>(m_buffer.size() - done), &written,
                       nullptr) ||
            written == 0) {
            m_error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
            break;
        }
        done += written;
    }
    m_buffer.clear();
}

bool PcapngWriter::Close(DWORD* error) {
    if (!m_file.valid()) return true;
    Flush();
    m_file.reset();
    *error = m_error;
    return m_error == 0;
}

void BuildSegment(const TcpSegment& s, const uint8_t* payload, size_t size, uint8_t* out) {
    uint8_t* ip = out;
    uint8_t* tcp = out + 20;
    std::memset(out, 0, kHeadersBytes);
    ip[0] = 0x45;
    Be16(ip + 2, static_cast<uint16_t>(kHeadersBytes + size));
    Be16(ip + 4, s.ipId);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = 6;
    std::memcpy(ip + 12, &s.source, 4);
    std::memcpy(ip + 16, &s.destination, 4);
    Be16(ip + 10, Fold(Sum16(ip, 20, 0)));

    Be16(tcp, s.sourcePort);
    Be16(tcp + 2, s.destinationPort);
    Be32(tcp + 4, s.seq);
    Be32(tcp + 8, (s.flags & kTcpAck) ? s.ack : 0);
    tcp[12] = 5 << 4;
    tcp[13] = s.flags;
    Be16(tcp + 14, 65535);
    if (size) std::memcpy(tcp + 20, payload, size);
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    Be16(pseudo + 10, static_cast<uint16_t>(20 + size));
    Be16(tcp + 16, Fold(Sum16(tcp, 20 + size, Sum16(pseudo, 12, 0))));
}
