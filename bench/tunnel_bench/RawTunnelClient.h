// The baseline for a tunnel: the bench's own client of the stand-in's tunnel
// pipe, framing every message by hand (32-bit frame length, then the 32-byte
// tunnel header, then the data) with nothing of the library between the
// caller and the pipe. It opens one tunnel with a synchronous open, then
// sends and receives data messages on it as plainly as the pipe allows: a
// write copies the caller's bytes once behind the header and writes the frame
// with one WriteFile; a read takes the pipe in 256 KiB reads and copies the
// data of each message once into the caller's buffer.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class RawTunnelClient {
public:
    RawTunnelClient() = default;
    ~RawTunnelClient();
    RawTunnelClient(const RawTunnelClient&) = delete;
    RawTunnelClient& operator=(const RawTunnelClient&) = delete;

    // pipeName: the full "\\.\pipe\..." name; port: the TCP port the
    // service connects the tunnel to. False when either step failed.
    bool Open(const std::wstring& pipeName, DWORD port);
    bool Write(const char* data, size_t size);
    // Exactly size bytes of the tunnel's data; false on a close or a failure.
    bool Read(char* out, size_t size);
    // Sends the tunnel's close and closes the pipe.
    void Close();

private:
    bool WriteFrame(DWORD type, DWORD requestId, DWORD portId, DWORD connId, DWORD openId, const char* data,
                    size_t size);
    // The next whole message into [*message, *message + *length); false when the pipe ended.
    bool NextMessage(const BYTE** message, DWORD* length);

    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    DWORD m_connId = 0;
    std::vector<char> m_frame;  // outgoing frame
    std::vector<BYTE> m_in;     // bytes read and not yet parsed: [m_start, m_end)
    DWORD m_start = 0;
    DWORD m_end = 0;
    // Data of the current message not yet handed out.
    const BYTE* m_data = nullptr;
    DWORD m_dataLeft = 0;
};
