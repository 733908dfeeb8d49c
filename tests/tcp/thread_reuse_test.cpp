// The library's threads come from a cache of parked threads: a job on a
// reused thread finds no OpenSSL errors of the job before it, and KsCleanUp
// leaves the process with exactly the threads it had before KsInit.
// Linked statically, so the test reaches the same OpenSSL and the same cache.
#include "common/Thread.h"
#include "common/ThreadCache.h"
#include "helpers/ResourceUse.h"
#include "helpers/TestEnv.h"
#include "mvksapi.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace {

struct TlsVisit {
    DWORD threadId = 0;
    unsigned long queuedAtStart = 0;
    bool leaveError = false;
};

unsigned __stdcall TlsJob(void* arg) {
    TlsVisit* v = static_cast<TlsVisit*>(arg);
    v->threadId = GetCurrentThreadId();
    v->queuedAtStart = ERR_peek_error();
    if (v->leaveError) ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
    return 0;
}

unsigned __stdcall WaitJob(void* release) {
    WaitForSingleObject(static_cast<HANDLE>(release), 10000);
    return 0;
}

DWORD RunJob(TlsVisit* v) {
    OwnedThread t;
    DWORD code = StartThread(TlsJob, v, kThreadCached, &t);
    t.Join();
    return code;
}

HANDLE g_connected = nullptr;

void CALLBACK OnEvent(KSHANDLE, DWORD event, DWORD) {
    if (event == CONN_EVENT_CONNECTED) SetEvent(g_connected);
}

// A listener, n connections to it, each accepted; all of them closed.
void ConnectAcceptClose(int n) {
    ProtocolParameter* rec = nullptr;
    const DWORD port = testenv::FreeTcpPort();
    ASSERT_TRUE(KsResolveAddressW(KS_PROTOCOL_TCP, L"127.0.0.1", port, &rec));
    KSHANDLE listener = KsListenFromW(rec);
    ASSERT_NE(listener, 0u);
    for (int i = 0; i < n; ++i) {
        KSHANDLE c = KsConnectTo(rec, TRUE, 1);
        ASSERT_NE(c, 0u);
        KsRegisterConnectionEventsCallback(c, CONN_EVENT_CONNECTED, OnEvent, 0);
        ASSERT_EQ(WaitForSingleObject(g_connected, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        KSHANDLE a = KsGetConnectionHandle(listener);
        ASSERT_NE(a, 0u);
        KsCloseConnection(c);
        KsCloseConnection(a);
    }
    KsFreeProtocolParameter(rec);
    KsCloseConnection(listener);
}

}  // namespace

TEST(ThreadReuse, AReusedThreadStartsWithAnEmptyOpenSslErrorQueue) {
    ASSERT_EQ(KsInit(), 0u);
    // Other library threads park too: try until the next job lands on the
    // thread that was left with an error.
    int reused = 0;
    for (int i = 0; i < 20 && reused < 3; ++i) {
        TlsVisit planted;
        planted.leaveError = true;
        ASSERT_EQ(RunJob(&planted), 0u);
        TlsVisit next;
        ASSERT_EQ(RunJob(&next), 0u);
        if (next.threadId != planted.threadId) continue;
        ++reused;
        EXPECT_EQ(next.queuedAtStart, 0u) << "the last job's OpenSSL error is still queued";
    }
    EXPECT_GT(reused, 0) << "no job landed on a parked thread";
    KsCleanUp();
}

TEST(ThreadReuse, NoParkedThreadOutlivesKsCleanUp) {
    g_connected = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // What the first use of Winsock and the library starts for good is in the baseline.
    ASSERT_EQ(KsInit(), 0u);
    ConnectAcceptClose(1);
    KsCleanUp();
    const long base = resources::CountThreads();
    ASSERT_GT(base, 0);

    ASSERT_EQ(KsInit(), 0u);
    ConnectAcceptClose(8);
    // Connections take no thread (their closes run on the completion port):
    // jobs of their own, held until all have started, leave threads parked.
    {
        HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        OwnedThread jobs[6];
        for (OwnedThread& t : jobs) ASSERT_EQ(StartThread(WaitJob, release, kThreadCached, &t), 0u);
        SetEvent(release);
        for (OwnedThread& t : jobs) t.Join();
        CloseHandle(release);
    }
    EXPECT_TRUE(testenv::WaitFor([] { return threadcache::ParkedCount() >= 4; }, 10000))
        << threadcache::ParkedCount() << " parked: the test shows nothing";
    KsCleanUp();
    EXPECT_EQ(threadcache::ParkedCount(), 0u);
    EXPECT_EQ(resources::CountThreads(), base) << "library threads outlived KsCleanUp";
    CloseHandle(g_connected);
}
