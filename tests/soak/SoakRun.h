// How big a soak run is. scripts/test runs the soak tests at their default
// size, which stays within a few minutes on two cores; MVKSAPI_SOAK=full
// runs the full soak (see README.md, "Soak, scale and leak tests").
#pragma once

#include <cstdlib>
#include <cstring>

namespace soak {

inline bool Full() {
    const char* v = std::getenv("MVKSAPI_SOAK");
    return v != nullptr && std::strcmp(v, "full") == 0;
}

// The default figure, or the full one under MVKSAPI_SOAK=full.
template <typename T>
T Size(T quick, T full) {
    return Full() ? full : quick;
}

}  // namespace soak
