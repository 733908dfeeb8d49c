// The descriptor the stand-in service (and every test that serves a pipe to
// the library) makes its pipes with. The library talks only to a pipe owned
// by LocalSystem or the Administrators group, as the real service's are; the
// DACL is protected (nothing inherited): full control to SYSTEM and
// Administrators, read and write to authenticated users (the hosts).
// Header only, for tests that include nothing else of the stand-in.
#pragma once

#include "common/OwnedLocalMemory.h"

#include <windows.h>
#include <sddl.h>

class ServicePipeSecurity {
public:
    // As the service runs: owned by LocalSystem.
    static constexpr const wchar_t* kServiceSddl = L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)";
    // The same owned by the Administrators group (an elevated process).
    static constexpr const wchar_t* kAdministratorsSddl = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)";

    explicit ServicePipeSecurity(const wchar_t* sddl = kServiceSddl) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) m_sd.reset(sd);
        m_sa.nLength = sizeof(m_sa);
        m_sa.lpSecurityDescriptor = m_sd.get();
        m_sa.bInheritHandle = FALSE;
    }
    ServicePipeSecurity(const ServicePipeSecurity&) = delete;
    ServicePipeSecurity& operator=(const ServicePipeSecurity&) = delete;

    bool valid() const { return m_sd.valid(); }
    // Null when the descriptor could not be made: the pipe is then made with
    // the default one, which the library refuses (so a test shows it).
    SECURITY_ATTRIBUTES* get() { return m_sd ? &m_sa : nullptr; }

private:
    OwnedLocalMemory m_sd;
    SECURITY_ATTRIBUTES m_sa = {};
};
