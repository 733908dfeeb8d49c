// How long a tunnel call may wait on the service, and how many bytes a
// tunnel manager holds for the pipe and for a caller that does not read.
// One set per tunnel manager; tests hand in shorter ones.
#pragma once

#include "common/compat.h"

struct TunnelLimits {
    // A listen needs no network inside the session: the service answers at once.
    DWORD listenReplyMs = 10000;
    // The service's connect inside the session may take as long as a TCP
    // connect attempt (Windows gives up after about 21 s).
    DWORD openReplyMs = 30000;
    // A Write waits this long for the service to take queued bytes.
    DWORD writeWaitMs = 30000;
    // At the manager's end, queued writes are waited for while the service
    // takes bytes; once it took nothing for this long, no more.
    DWORD drainIdleMs = 1000;
    // Received bytes queued on one connection beyond which nothing more is
    // taken from the pipe until its reader makes room.
    DWORD recvQueueBytes = 4u * 1024 * 1024;
    // The dispatcher waits at most this long in all for the reader of one
    // full connection to make room (take it below half its limit), whatever
    // the reader takes meanwhile; then that connection is closed. While it
    // waits, no other tunnel of the session gets anything, so a reader that
    // takes too little holds them as surely as one that takes nothing.
    DWORD readerStallMs = 15000;
    // Accepted connections waiting for Accept on one listener; more are
    // turned away (closed at the service), like a TCP backlog.
    DWORD acceptBacklog = 128;
    // Events one handle holds back for a registration that may never come
    // (a listener nobody registers for, or registered for closes only, gets
    // an event 1 per connection); beyond this the oldest go. As many as
    // connections may wait on a listener: older ones say nothing more.
    DWORD heldBackPerHandle = 128;
    // Largest cloud-storage block one notification may ask for.
    DWORD cloudBlockBytes = 64u * 1024 * 1024;
};
