// Counts what this process holds, over and over for the seconds given, then
// says how many counts it made. resource_count_test.sh runs it beside
// programs starting on the same wineserver.
#include "helpers/ResourceUse.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const DWORD seconds = argc > 1 ? static_cast<DWORD>(std::atoi(argv[1])) : 10;
    const DWORD start = GetTickCount();
    unsigned long counts = 0;
    while (GetTickCount() - start < seconds * 1000) {
        const resources::Use u = resources::Now();
        if (u.handles <= 0 || u.threads <= 0) {
            std::printf("count failed: %s\n", resources::Describe(u).c_str());
            return 1;
        }
        ++counts;
    }
    std::printf("counted %lu times\n", counts);
    return 0;
}
