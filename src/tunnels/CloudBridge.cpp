#include "tunnels/CloudBridge.h"

#include "common/Locks.h"
#include "common/OwnedModule.h"

#include <atomic>
#include <shlobj.h>

#include <string>

namespace {

const wchar_t kBridgeFolder[] = L"\\Morvane\\Kestrel 3\\";
const wchar_t kBridgeFile[] = L"mvksaws.dll";

// Process-wide. Made once and never destroyed: the bridge stays loaded until
// the process ends, and a holder destroyed at unload would free it inside
// DllMain.
struct BridgeState {
    SRWLOCK lock = SRWLOCK_INIT;
    OwnedModule module;
    KsAwsInitFn init = nullptr;
    KsAwsDeinitFn deinit = nullptr;
    std::atomic<LONG> loaded{0};
    std::atomic<LONG> loads{0};
};

BridgeState& State() {
    static BridgeState* state = new BridgeState();
    return *state;
}

}  // namespace

bool LoadAwsApi() {
    BridgeState& s = State();
    if (s.loaded.load() != 0) return true;
    SrwExclusiveGuard guard(&s.lock);
    if (s.loaded) return true;
    wchar_t folder[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_PROGRAM_FILES_COMMON, FALSE)) return false;
    const std::wstring path = std::wstring(folder) + kBridgeFolder + kBridgeFile;
    // The bridge's own dependencies come from its folder and the system
    // folder only: never from the current folder or PATH, where anyone may
    // have put a DLL of the same name.
    OwnedModule module(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!module) return false;
    ++s.loads;
    auto init = reinterpret_cast<KsAwsInitFn>(reinterpret_cast<void*>(GetProcAddress(module.get(), "KsAwsInit")));
    auto deinit = reinterpret_cast<KsAwsDeinitFn>(reinterpret_cast<void*>(GetProcAddress(module.get(), "KsAwsDeinit")));
    // A bridge without both counts as missing; the holder unloads it.
    if (!init || !deinit) return false;
    s.init = init;
    s.deinit = deinit;
    s.module = std::move(module);
    // Published last: a reader that sees the flag sees the entry points.
    s.loaded = 1;
    return true;
}

DWORD AwsInit(AwsIF** out) {
    *out = nullptr;
    BridgeState& s = State();
    if (s.loaded.load() == 0) return ERROR_MOD_NOT_FOUND;
    DWORD result = s.init(out);
    if (result != 0) *out = nullptr;
    return result;
}

void AwsDeinitIfLoaded() {
    BridgeState& s = State();
    if (s.loaded.load() != 0) s.deinit();
}

void ReleaseAwsIF(AwsIF* object) {
    if (object == nullptr) return;
    if (InterlockedDecrement(&object->refs) == 0) object->vtbl->DeletingDestructor(object, 1);
}

LONG AwsApiLoadCount() { return State().loads.load(); }
