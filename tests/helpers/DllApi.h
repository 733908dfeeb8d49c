// Loads mvksapi.dll the way a host does (LoadLibraryW + GetProcAddress) and
// keeps a typed pointer to every operation.
#pragma once

#include "mvksapi.h"

#include <string>
#include <vector>

struct DllApi {
#define MVKS_FN(name) decltype(&::name) name = nullptr;
#include "helpers/DllApiList.inc"
#undef MVKS_FN

    HMODULE module = nullptr;

    // Loads the library once per process; fails the test on any missing name.
    static DllApi& Get();
    // Any export by name, aliases included.
    FARPROC Raw(const char* name) const;
};

// Every export name with the prefixed operation it stands for ("" for a Ks name).
struct ExportName {
    const char* name;
    const char* operation;
};
const std::vector<ExportName>& AllExportNames();
