// A connection manager and a session manager on a private session pipe,
// wired to each other as KsInit wires them and subscribed to session events.
#pragma once

#include "TunnelRig.h"

#include "connmgr/ConnectionManager.h"
#include "sessions/ProxySessionManager.h"

namespace tunneltest {

// Waits until the subscription's replay brought sessionCount sessions.
inline void WireSessions(CConnectionManager& cm, CProxySessionManager& sessions, ISessionLookup& lookup,
                         sessiontest::SessionEventLog& log, size_t sessionCount) {
    cm.SetTunnelLimits(ShortLimits());
    cm.SetSessionLookup(&lookup);
    sessions.SetSessionClosedListener(&cm);
    ASSERT_EQ(sessions.Start(), 0u);
    sessions.RegisterEventNotification(0xFFFFFFFFu, sessiontest::SessionEventLog::Callback, &log);
    // Before the pipe is up the subscription waits for it (2250 now).
    const DWORD subscribed = sessions.StartNotification();
    ASSERT_TRUE(subscribed == 0u || subscribed == static_cast<DWORD>(ERROR_NOT_CONNECTED)) << subscribed;
    ASSERT_TRUE(log.WaitForCount(sessionCount, 5000));
}

// In KsCleanUp's order: neither reaches the other any more, then the
// connection manager stops.
inline void UnwireSessions(CConnectionManager& cm, CProxySessionManager& sessions) {
    sessions.Shutdown();
    sessions.SetSessionClosedListener(nullptr);
    cm.SetSessionLookup(nullptr);
    cm.Stop();
}

}  // namespace tunneltest
