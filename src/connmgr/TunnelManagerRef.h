// A counted reference to a registered tunnel manager: the manager is not
// destroyed while a call that found it still holds one.
#pragma once

#include "tunnels/TSConnMgr.h"

class CTunnelManagerRef {
public:
    CTunnelManagerRef() = default;
    ~CTunnelManagerRef() { reset(); }
    CTunnelManagerRef(const CTunnelManagerRef&) = delete;
    CTunnelManagerRef& operator=(const CTunnelManagerRef&) = delete;

    // Takes a new reference to manager (under the registry's tunnel lock).
    void Attach(CTSConnMgr* manager) {
        if (manager) manager->AddRef();
        reset();
        m_manager = manager;
    }
    void reset() {
        CTSConnMgr* manager = m_manager;
        m_manager = nullptr;
        if (manager) manager->ReleaseRef();
    }

    CTSConnMgr* get() const { return m_manager; }
    CTSConnMgr* operator->() const { return m_manager; }
    explicit operator bool() const { return m_manager != nullptr; }

private:
    CTSConnMgr* m_manager = nullptr;
};
