// Shared set-up of the session tests that go through the DLL's exports
// against a stand-in service on the real session pipe.
#pragma once

#include "helpers/DllApi.h"
#include "helpers/SessionPipeFixture.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <cstring>

class SessionsDllTest : public ::testing::Test {
protected:
    void TearDown() override {
        api.KsCleanUp();
        service.Stop();
    }
    // KsInit, then one recorder registered for every event.
    void InitLibrary() {
        ASSERT_EQ(api.KsInit(), 0u);
        // A registration that succeeds leaves the caller's last error alone.
        SetLastError(0xDEAD);
        api.KsRegisterEventNotification(0xFFFFFFFFu, sessiontest::SessionEventLog::Callback, &log);
        EXPECT_EQ(GetLastError(), 0xDEADu) << "a successful registration changed the last error";
    }
    void StartService(const std::vector<ServiceSession>& sessions) {
        for (const ServiceSession& s : sessions) service.AddSession(s, false);
        ASSERT_TRUE(service.Start());
    }
    // Right after KsInit the pipe may not be up yet: then the answer is FALSE
    // with 2250 and the subscription goes out once it is.
    void StartNotifications() {
        SetLastError(0xDEAD);
        const BOOL started = api.KsStartNotification();
        EXPECT_EQ(GetLastError(), started ? 0u : static_cast<DWORD>(ERROR_NOT_CONNECTED));
    }
    void Subscribe(size_t expectedReplay) {
        StartNotifications();
        ASSERT_TRUE(log.WaitForCount(expectedReplay, 5000)) << log.Describe();
        ASSERT_TRUE(service.WaitForSubscribers(1, 5000));
    }
    bool Known(const GUID& guid, SessionInfo* info = nullptr) {
        SessionInfo local;
        return api.KsGetSessionInfoW(&guid, info ? info : &local) != FALSE;
    }

    DllApi& api = DllApi::Get();
    sessiontest::SessionPipeFixture service;
    sessiontest::SessionEventLog log;
};

inline void ExpectEvent(const sessiontest::SessionEventLog::Entry& e, DWORD event, const ServiceSession* s,
                        const char* where) {
    EXPECT_EQ(e.event, event) << where;
    if (s) {
        EXPECT_TRUE(e.hasPayload) << where;
        EXPECT_TRUE(sessiontest::SamePayload(e.payload, s->payload)) << where << ": payload differs";
    } else {
        EXPECT_FALSE(e.hasPayload) << where;
    }
}
