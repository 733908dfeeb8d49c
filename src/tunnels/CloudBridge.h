// The cloud-storage bridge mvksaws.dll as the tunnel managers use it: loaded
// once per process from the common program-files folder
// ("Morvane\Kestrel 3\mvksaws.dll"), kept loaded until the process ends, and
// asked for one AwsIF object per tunnel manager.
#pragma once

#include "common/compat.h"

// The bridge's object, laid out as an MSVC-built library makes it: a pointer
// to its table of virtual operations, then a 32-bit reference count that its
// user lowers.
struct AwsIF;
struct AwsIFVtbl {
    void* (__thiscall* DeletingDestructor)(AwsIF* self, unsigned flags);
    void* unused;
    // Fills *length bytes at destination with the data source describes; non-zero on success.
    BOOL (__thiscall* GetBuffer)(AwsIF* self, BYTE* destination, DWORD* length, const BYTE* source);
};
struct AwsIF {
    const AwsIFVtbl* vtbl;
    // Shared with the bridge's own code, which counts with Interlocked calls
    // on this address: the layout is the bridge's, so it stays a LONG.
    volatile LONG refs;
};
static_assert(sizeof(AwsIF) == 8, "AwsIF: table pointer, then the reference count");

// The bridge's entry points, exported by name.
using KsAwsInitFn = DWORD(WINAPI*)(AwsIF** out);
using KsAwsDeinitFn = void(WINAPI*)();

// The bridge is loaded with both entry points. Two callers at the same
// moment load it once; a failed load is tried again by the next call.
bool LoadAwsApi();
// 0 and *out set, or the bridge's code (ERROR_MOD_NOT_FOUND when not loaded).
DWORD AwsInit(AwsIF** out);
// The bridge's shutdown, when the bridge is loaded in this process.
void AwsDeinitIfLoaded();
// Drops the tunnel manager's reference; the last one deletes the object.
void ReleaseAwsIF(AwsIF* object);
// Times the bridge file was loaded (LoadLibraryW succeeded) in this process.
LONG AwsApiLoadCount();
