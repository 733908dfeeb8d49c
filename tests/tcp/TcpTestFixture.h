// A library initialised for each test and cleaned up after it, so handle
// numbering starts afresh.
#pragma once

#include "helpers/TcpPeers.h"

#include <gtest/gtest.h>

#include <cwchar>

class TcpTest : public ::testing::Test {
protected:
    DllApi& api = DllApi::Get();
    void SetUp() override { ASSERT_EQ(api.KsInit(), 0u); }
    void TearDown() override { api.KsCleanUp(); }

    DWORD State(KSHANDLE h) {
        DWORD state = 0xDEAD;
        return api.KsGetConnectionState(h, &state) ? state : 0xDEAD;
    }
    // KsConnectTo, which must answer at once with last error 0, and a
    // recorder registered for every event of the new connector. 0 (and a
    // test failure) when either does not work.
    KSHANDLE ConnectRecorded(const ProtocolParameter* rec, DWORD attempts, tcppeers::EventRecorder** events) {
        SetLastError(0xDEAD);
        KSHANDLE h = api.KsConnectTo(rec, TRUE, attempts);
        EXPECT_NE(h, 0u);
        EXPECT_EQ(GetLastError(), 0u) << "the outcome arrives as events";
        *events = &tcppeers::NewRecorder();
        if (h == 0 || !api.KsRegisterConnectionEventsCallback(h, tcppeers::kAllEvents, tcppeers::RecordEvent,
                                                              (*events)->Context())) {
            ADD_FAILURE() << "no connector to record";
            return 0;
        }
        return h;
    }
};

// A TCP record whose address text goes to the connect as it stands.
inline ProtocolParameter TcpRecordFor(const wchar_t* address, DWORD port) {
    ProtocolParameter rec = {};
    rec.iTypeProtocol = KS_PROTOCOL_TCP;
    wcsncpy(rec.szAddress, address, 259);
    rec.dwPort = port;
    return rec;
}

// Distinct callback functions (one registration per function address).
template <int N>
void CALLBACK RecordEventAt(KSHANDLE handle, DWORD event, DWORD context) {
    tcppeers::RecordEvent(handle, event, context);
}
