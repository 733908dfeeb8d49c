// TCP handle numbering: never 0, always of the TCP kind, and never a value
// that a live connection still holds, also once the counter's shown bits wrap.
#include "connmgr/TcpHandles.h"

#include <gtest/gtest.h>

#include <set>

namespace {

KSHANDLE Next(uint64_t* counter, const std::set<KSHANDLE>& held) {
    return NextTcpHandle(counter, [&](KSHANDLE h) { return held.count(h) != 0; });
}

}  // namespace

TEST(TcpHandles, FirstHandlesOfAFreshCounter) {
    uint64_t counter = 0;
    EXPECT_EQ(Next(&counter, {}), 0x01000001u);
    EXPECT_EQ(Next(&counter, {}), 0x01000002u);
    EXPECT_EQ(counter, 2u);
}

TEST(TcpHandles, EveryHandleIsTcpAndNonZero) {
    const uint64_t starts[] = {0x007FFFFFull, 0x00FFFFFEull, 0x01FFFFFFull, 0xFFFFFFFEull, 0x1FFFFFFFFull};
    for (uint64_t start : starts) {
        uint64_t counter = start;
        for (int i = 0; i < 4; ++i) {
            KSHANDLE h = Next(&counter, {});
            EXPECT_NE(h, 0u) << std::hex << counter;
            EXPECT_NE(h & TCP_HANDLE_FLAG, 0u) << std::hex << counter << ": would read as another kind";
        }
    }
}

TEST(TcpHandles, ValuesStillHeldAreSkippedAfterTheWrap) {
    // 2^24 numbers later the shown value repeats: 0x01000001 is still open.
    uint64_t counter = 0x01000000ull;
    std::set<KSHANDLE> held = {0x01000001u, 0x01000002u};
    EXPECT_EQ(Next(&counter, held), 0x01000003u);

    // Past 2^32 the low word wraps to 0; the flag keeps the value non-zero.
    counter = 0xFFFFFFFFull;
    EXPECT_EQ(Next(&counter, {}), 0x01000000u);
    EXPECT_EQ(Next(&counter, {0x01000001u}), 0x01000002u);
}

TEST(TcpHandles, OnlyFreeValueIsFound) {
    uint64_t counter = 0;
    std::set<KSHANDLE> held;
    for (KSHANDLE h = 0x01000001u; h < 0x01000100u; ++h) held.insert(h);
    EXPECT_EQ(Next(&counter, held), 0x01000100u);
}
