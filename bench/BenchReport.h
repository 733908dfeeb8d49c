// The machine-readable line every benchmark prints for each figure, beside
// its own human-readable output. scripts/bench collects these lines (and
// keeps them off the screen): "BENCH " and one JSON object.
#pragma once

#include <cstdio>

namespace bench {

enum class Better { kHigher, kLower };

// measure: what was measured ("log, 16 threads"); baselineOf: what the
// baseline is ("one-thread WriteFile per line"). Both are plain text
// without quotes or backslashes. The ratio is value / baseline.
inline void Figure(const char* benchName, const char* measure, double value, const char* unit,
                   const char* baselineOf, double baseline, Better better = Better::kHigher) {
    double ratio = baseline > 0 ? value / baseline : 0;
    std::printf(
        "BENCH {\"bench\":\"%s\",\"measure\":\"%s\",\"value\":%.9g,\"unit\":\"%s\",\"baseline_of\":\"%s\","
        "\"baseline\":%.9g,\"ratio\":%.6g,\"better\":\"%s\"}\n",
        benchName, measure, value, unit, baselineOf, baseline, ratio, better == Better::kHigher ? "higher" : "lower");
    std::fflush(stdout);
}

}  // namespace bench
