// The connection-failure notice: once per process, for the first failed attempt.
// Its own process, because the count is process-wide.
#include "PipeClientRig.h"

#include "helpers/SessionPipeFixture.h"

#include <gtest/gtest.h>

namespace {

TEST(FailureNotice, FirstFailedAttemptInTheProcessDeliversOneNotice) {
    RecordingClient first(sessiontest::UniquePipeName(L"absent-1"));
    ASSERT_EQ(first.Start(), 0u) << "an absent service does not fail Start";
    ASSERT_TRUE(testenv::WaitFor([&] { return !first.Notifications().empty(); }, 3000));
    auto got = first.Notifications();
    ASSERT_EQ(got[0].size(), 12u);
    EXPECT_EQ(pipewire::ReadDword(got[0].data(), 0), 12u);
    EXPECT_EQ(pipewire::ReadDword(got[0].data(), 4), 0u);
    EXPECT_EQ(pipewire::ReadDword(got[0].data(), 8), static_cast<DWORD>(ERROR_NOT_CONNECTED));
    EXPECT_EQ(first.GetConnectResult(), static_cast<DWORD>(ERROR_NOT_CONNECTED));

    // The monitor keeps failing once a second; neither it nor a second client gives another.
    RecordingClient second(sessiontest::UniquePipeName(L"absent-2"));
    ASSERT_EQ(second.Start(), 0u);
    Sleep(2500);
    EXPECT_EQ(first.Notifications().size(), 1u);
    EXPECT_TRUE(second.Notifications().empty());
}

}  // namespace
