// A Linux "openssl s_server" or "openssl s_client" started from a test under
// Wine (Wine runs Linux programs, but gives no handle to wait on). The peer
// runs through tests/tcp/tls_peer.sh, which leaves its output, process id and
// exit code in a folder of its own; it ends by itself after a bounded time,
// and the destructor ends it earlier by its process id.
#pragma once

#include <string>
#include <vector>

class TlsPeer {
public:
    TlsPeer() = default;
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;
    ~TlsPeer();

    // Runs openssl with args, feeding it stdinText.
    bool Start(const std::vector<std::string>& args, const std::string& stdinText = std::string());
    // "openssl s_server -accept HOST:PORT -naccept 1 -rev" and args on a
    // free port, once it listens; a port taken meanwhile is retried. 0 on failure.
    unsigned short StartServer(const std::vector<std::string>& args, const std::string& host = "127.0.0.1");
    // s_server is listening (it printed "ACCEPT").
    bool WaitAccepting(unsigned timeoutMs);
    // The peer ended; its exit code goes to rc.
    bool WaitExit(unsigned timeoutMs, int* rc = nullptr);
    bool Running() const;
    // Ends the peer by its process id and waits for it.
    void Stop();

    std::string Stdout() const;
    std::string Stderr() const;
    // Everything the peer printed, for failure messages.
    std::string Describe() const;

private:
    std::string ReadFile(const char* name) const;
    std::wstring WinPath(const char* name) const;
    static std::string Script();

    std::string m_dir;  // Linux path of the peer's folder
    bool m_started = false;
};

