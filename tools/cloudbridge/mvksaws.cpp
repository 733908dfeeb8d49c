// Stand-in for the cloud-storage bridge mvksaws.dll: KsAwsInit hands out an
// AwsIF whose GetBuffer reads the block a PROXYAPI_S3_DATA names from a file
// in the "s3" folder beside this DLL (BridgeSource.h says how the source
// bytes name it). Built a second time without KsAwsDeinit, for the library's
// refusal of such a bridge, and a third time importing mvksawsdep.dll, for
// where the library lets the loader look for a bridge's dependencies.
// MvksAwsStats tells tests what was called.
#include "BridgeSource.h"
#include "tunnels/CloudBridge.h"

#include <windows.h>

#include <string>

namespace {

volatile LONG g_inits = 0;
volatile LONG g_deinits = 0;
volatile LONG g_objects = 0;
HMODULE g_self = nullptr;

std::wstring DataFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(g_self, path, MAX_PATH);
    std::wstring p = path;
    return p.substr(0, p.find_last_of(L'\\') + 1) + L"s3\\";
}

struct Bridge : AwsIF {};

void* __thiscall DeletingDestructor(AwsIF* self, unsigned flags) {
    InterlockedDecrement(&g_objects);
    if (flags & 1) delete static_cast<Bridge*>(self);
    return self;
}

BOOL __thiscall GetBuffer(AwsIF*, BYTE* destination, DWORD* length, const BYTE* source) {
    uint32_t n;
    memcpy(&n, source, 4);
    const char* name = reinterpret_cast<const char*>(source + 4);
    if (!bridgesource::ValidName(name, n)) return FALSE;
    uint64_t offset;
    memcpy(&offset, source + 4 + n, 8);
    const std::wstring file = DataFolder() + std::wstring(name, name + n);
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    BOOL ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    DWORD done = 0;
    while (ok && done < *length) {
        DWORD got = 0;
        ok = ReadFile(h, destination + done, *length - done, &got, nullptr) && got > 0;
        done += got;
    }
    CloseHandle(h);
    // Exactly the bytes asked for, or a failure.
    return ok && done == *length;
}

const AwsIFVtbl kTable = {DeletingDestructor, nullptr, GetBuffer};

}  // namespace

#ifdef MVKSAWS_WITH_DEPENDENCY
extern "C" __declspec(dllimport) LONG MvksAwsDependency();
#endif

extern "C" __declspec(dllexport) DWORD WINAPI KsAwsInit(AwsIF** out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
#ifdef MVKSAWS_WITH_DEPENDENCY
    if (MvksAwsDependency() != 1) return ERROR_INVALID_FUNCTION;
#endif
    Bridge* b = new Bridge();
    b->vtbl = &kTable;
    b->refs = 1;  // one release by its user deletes it
    InterlockedIncrement(&g_objects);
    InterlockedIncrement(&g_inits);
    *out = b;
    return 0;
}

#ifndef MVKSAWS_WITHOUT_DEINIT
extern "C" __declspec(dllexport) void WINAPI KsAwsDeinit() { InterlockedIncrement(&g_deinits); }
#endif

extern "C" __declspec(dllexport) void WINAPI MvksAwsStats(LONG* inits, LONG* deinits, LONG* objects) {
    *inits = g_inits;
    *deinits = g_deinits;
    *objects = g_objects;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_self = self;
    return TRUE;
}
