#include "common/ThreadStart.h"

#include <process.h>

#include <cerrno>

namespace threadstart {

DWORD Create(ThreadProc entry, void* arg, unsigned stackReservation, bool suspended, HANDLE* thread, DWORD* id) {
    // Without the flag the size would be what is committed at once, and the
    // reservation the executable's default.
    const unsigned create = STACK_SIZE_PARAM_IS_A_RESERVATION | (suspended ? CREATE_SUSPENDED : 0);
    unsigned tid = 0;
    SetLastError(ERROR_SUCCESS);
    uintptr_t h = _beginthreadex(nullptr, stackReservation, entry, arg, create, &tid);
    if (h == 0) {
        // The run time refuses some starts before it reaches CreateThread
        // and then records only errno.
        DWORD code = GetLastError();
        if (code == ERROR_SUCCESS) code = errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY;
        return code;
    }
    *thread = reinterpret_cast<HANDLE>(h);
    *id = tid;
    return ERROR_SUCCESS;
}

}  // namespace threadstart
