// A counted reference to a registered TCP connection: the connection is not
// destroyed while a call that found it still holds one.
#pragma once

#include "tcp/TcpConnection.h"

class CTcpConnectionRef {
public:
    CTcpConnectionRef() = default;
    ~CTcpConnectionRef() { reset(); }
    CTcpConnectionRef(const CTcpConnectionRef&) = delete;
    CTcpConnectionRef& operator=(const CTcpConnectionRef&) = delete;

    // Takes a new reference to conn (under the registry's lock).
    void Attach(CTcpConnection* conn) {
        if (conn) conn->AddRef();
        reset();
        m_conn = conn;
    }
    void reset() {
        CTcpConnection* conn = m_conn;
        m_conn = nullptr;
        if (conn) conn->ReleaseRef();
    }

    CTcpConnection* get() const { return m_conn; }
    CTcpConnection* operator->() const { return m_conn; }
    explicit operator bool() const { return m_conn != nullptr; }

private:
    CTcpConnection* m_conn = nullptr;
};
