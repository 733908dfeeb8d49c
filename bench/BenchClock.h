// Seconds from the performance counter, shared by the benchmarks.
#pragma once

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <windows.h>

namespace bench {

inline double Now() {
    static const LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

}  // namespace bench
