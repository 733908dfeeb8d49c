// A library initialised for each test and cleaned up after it, so handle
// numbering starts afresh.
#pragma once

#include "helpers/TcpPeers.h"

#include <gtest/gtest.h>

class TcpTest : public ::testing::Test {
protected:
    DllApi& api = DllApi::Get();
    void SetUp() override { ASSERT_EQ(api.KsInit(), 0u); }
    void TearDown() override { api.KsCleanUp(); }

    DWORD State(KSHANDLE h) {
        DWORD state = 0xDEAD;
        return api.KsGetConnectionState(h, &state) ? state : 0xDEAD;
    }
};

// Distinct callback functions (one registration per function address).
template <int N>
void CALLBACK RecordEventAt(KSHANDLE handle, DWORD event, DWORD context) {
    tcppeers::RecordEvent(handle, event, context);
}
