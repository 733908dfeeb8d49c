// Loading starts nothing: KsInit creates the process-wide objects.
#include "api/Globals.h"
#include "common/IoWaitEvent.h"
#include "common/OwnedHandle.h"
#include "tcp/SslFileChecks.h"

#include <initializer_list>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_THREAD_DETACH:
        // OpenSSL is linked in statically, so nobody else frees its thread state.
        SslThreadDetach();
        ioevents::ThreadEnded();
        break;
    case DLL_PROCESS_DETACH:
        // At process exit other threads are already gone; only release the handle.
        if (reserved == nullptr) {
            for (HANDLE* h : {&g_hInitMutex, &g_hCallsLeft}) {
                OwnedHandle closer(*h);
                *h = nullptr;
            }
            // FreeLibrary: OpenSSL's code goes with the DLL, so its state
            // goes now (it registered no exit handler of its own).
            SslLibraryUnload();
        }
        break;
    default:
        break;
    }
    return TRUE;
}
