// Shared test plumbing: loopback ports, paths and small waits.
#pragma once

#include "mvksapi.h"

#include <functional>
#include <string>

namespace testenv {

// A loopback TCP port that was free a moment ago (bound to port 0, then released).
unsigned short FreeTcpPort();

// Source and build folders as Windows paths (from MVKSAPI_*_DIR via Z:).
std::wstring SourceDir();
std::wstring BinaryDir();
std::wstring ToWindowsPath(const std::string& unixPath);

// Polls pred every 10 ms until it holds or timeoutMs passes.
bool WaitFor(const std::function<bool()>& pred, unsigned timeoutMs);

// Busy for about the given microseconds: a delay finer than Sleep's, to
// move one thread's step against another's.
void Spin(LONGLONG microseconds);

// Winsock started once per process.
void EnsureWinsock();

// Whether a socket of its own, with the SOL_SOCKET option (such as
// SO_REUSEADDR) switched on, can bind the port on every address and listen.
bool CanListenOnPort(unsigned short port, int option);

// A manual-reset event that hands a moment from one thread to another: a
// thread sets it right before a blocking call, the test waits for it (and
// for a second one set when the call returned).
class Signal {
public:
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void Set();
    // True when set within timeoutMs.
    bool WaitFor(DWORD timeoutMs) const;

private:
    HANDLE m_event;
};

}  // namespace testenv
