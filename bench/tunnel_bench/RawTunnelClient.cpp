/*
 * Speaks a length-framed message protocol over one blocking pipe handle. Open sends a request and
 * waits for its reply, whose connection id Write then stamps on outgoing data and Read uses to
 * pick incoming messages. Both directions reuse their buffers, and a parsed message is a pointer
 * into the receive buffer, not a copy. Read therefore fetches another message only once the
 * current one is used up.
 */
#include "RawTunnelClient.h"

#include <cstring>

namespace {

// The tunnel header's fields, at these byte offsets, little-endian.
const DWORD kLengthAt = 0;  // the whole message, header included
const DWORD kRequestIdAt = 4;
const DWORD kTypeAt = 12;
const DWORD kPortIdAt = 16;
const DWORD kConnIdAt = 20;
const DWORD kResultAt = 24;
const DWORD kOpenIdAt = 28;
const DWORD kHeaderBytes = 32;
const DWORD kFrameLengthBytes = 4;

const DWORD kOpen = 1;
const DWORD kClosed = 3;
const DWORD kData = 5;

const DWORD kReadBytes = 256 * 1024;

void Put(char* p, DWORD at, DWORD v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

DWORD Get(const BYTE* p, DWORD at) {
    return static_cast<DWORD>(p[at]) | static_cast<DWORD>(p[at + 1]) << 8 | static_cast<DWORD>(p[at + 2]) << 16 |
           static_cast<DWORD>(p[at + 3]) << 24;
}

}  // namespace

RawTunnelClient::~RawTunnelClient() { Close(); }

bool RawTunnelClient::Open(const std::wstring& pipeName, DWORD port) {
    m_pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_pipe == INVALID_HANDLE_VALUE) return false;
    m_in.resize(kReadBytes);
    const DWORD requestId = 1;
    if (!WriteFrame(kOpen, requestId, port, 0, 1, nullptr, 0)) return false;
    const BYTE* m;
    DWORD length;
    while (NextMessage(&m, &length)) {
        // Messages that answer another request are skipped, so the loop ends only on this reply or
        // when the pipe fails.
        if (length < kHeaderBytes || Get(m, kRequestIdAt) != requestId) continue;
        if (Get(m, kTypeAt) != kOpen || Get(m, kResultAt) != 0) return false;
        m_connId = Get(m, kConnIdAt);
        return true;
    }
    return false;
}

bool RawTunnelClient::WriteFrame(DWORD type, DWORD requestId, DWORD portId, DWORD connId, DWORD openId,
                                 const char* data, size_t size) {
    const size_t total = kFrameLengthBytes + kHeaderBytes + size;
    if (m_frame.size() < total) m_frame.resize(total);
    char* f = m_frame.data();
    // The buffer still holds the previous frame, and not every header byte is set below, so the
    // header is zeroed first.
    std::memset(f, 0, kFrameLengthBytes + kHeaderBytes);
    // The frame length leaves out its own 4 bytes: for 100 data bytes both length fields say 132
    // and 136 bytes are written.
    Put(f, 0, static_cast<DWORD>(kHeaderBytes + size));
    char* h = f + kFrameLengthBytes;
    Put(h, kLengthAt, static_cast<DWORD>(kHeaderBytes + size));
    Put(h, kRequestIdAt, requestId);
    Put(h, kTypeAt, type);
    Put(h, kPortIdAt, portId);
    Put(h, kConnIdAt, connId);
    Put(h, kOpenIdAt, openId);
    if (size) std::memcpy(h + kHeaderBytes, data, size);
    DWORD written = 0;
    return WriteFile(m_pipe, f, static_cast<DWORD>(total), &written, nullptr) && written == total;
}

bool RawTunnelClient::Write(const char* data, size_t size) { return WriteFrame(kData, 0, 0, m_connId, 0, data, size); }

bool RawTunnelClient::NextMessage(const BYTE** message, DWORD* length) {
    for (;;) {
        const DWORD staged = m_end - m_start;
        if (staged >= kFrameLengthBytes) {
            const DWORD n = Get(m_in.data(), m_start);
            // Subtracting from staged, known to be at least 4 here, avoids the overflow that
            // adding 4 to a huge n could cause.
            if (staged - kFrameLengthBytes >= n) {
                *message = m_in.data() + m_start + kFrameLengthBytes;
                *length = n;
                // The message's bytes stay in place until the next call, which may move or
                // reallocate the buffer and so ends the pointer's validity.
                m_start += kFrameLengthBytes + n;
                return true;
            }
            if (kFrameLengthBytes + n > m_in.size()) m_in.resize(kFrameLengthBytes + n);
        }
        // Nothing handed out points into the buffer now: the unfinished frame moves to its start.
        if (m_start > 0) {
            std::memmove(m_in.data(), m_in.data() + m_start, staged);
            m_start = 0;
            m_end = staged;
        }
        DWORD got = 0;
        if (!ReadFile(m_pipe, m_in.data() + m_end, static_cast<DWORD>(m_in.size()) - m_end, &got, nullptr) || got == 0)
            return false;
        m_end += got;
    }
}

bool RawTunnelClient::Read(char* out, size_t size) {
    while (size > 0) {
        if (m_dataLeft == 0) {
            const BYTE* m;
            DWORD length;
            if (!NextMessage(&m, &length)) return false;
            if (length < kHeaderBytes || Get(m, kConnIdAt) != m_connId) continue;
            const DWORD type = Get(m, kTypeAt);
            if (type == kClosed) return false;
            if (type != kData) continue;
            m_data = m + kHeaderBytes;
            // An empty data message leaves this at 0, and the loop simply fetches the next one.
            m_dataLeft = length - kHeaderBytes;
            continue;
        }
        // A 64-byte read from a 65536-byte message leaves 65472 bytes for later calls.
        const DWORD n = size < m_dataLeft ? static_cast<DWORD>(size) : m_dataLeft;
        std::memcpy(out, m_data, n);
        m_data += n;
        m_dataLeft -= n;
        out += n;
        size -= n;
    }
    return true;
}

void RawTunnelClient::Close() {
    if (m_pipe == INVALID_HANDLE_VALUE) return;
    // The id is still 0 if Open got no successful reply, and then there is no tunnel to close,
    // only the pipe.
    if (m_connId) WriteFrame(kClosed, 0, 0, m_connId, 0, nullptr, 0);
    m_connId = 0;
    CloseHandle(m_pipe);
    m_pipe = INVALID_HANDLE_VALUE;
}
