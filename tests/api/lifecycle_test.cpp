// The library's lifecycle and the call frame, through the exports a host sees.
#include "helpers/DllApi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Callbacks that do nothing: they give the registration exports a real function pointer, so a
// refusal cannot be put down to a null one.
void CALLBACK NoConnectionEvent(KSHANDLE, DWORD, DWORD) {}
void CALLBACK NoSessionEvent(DWORD, const SessionPayload*, void*) {}

// The raw result is widened to DWORD_PTR so that exports with different result types can share one
// loop, which compares them all with 0.
struct FrameCase {
    const char* name;
    std::function<DWORD_PTR(DllApi&)> call;  // answers the export's raw result
};

// One call per export that checks initialisation, with harmless arguments.
std::vector<FrameCase> CheckedExports() {
    // Static because the lambdas below capture nothing and run after this function has returned;
    // locals could not be named there and would be gone by then.
    static ProtocolParameter record = {};
    static DWORD count = 4;
    static SessionInfo info = {};
    static GUID guid = {};
    return {
        {"KsResolveAddressW", [](DllApi& a) { ProtocolParameter* p = nullptr; return (DWORD_PTR)a.KsResolveAddressW(2, L"localhost", 1, &p); }},
        {"KsConnectTo", [](DllApi& a) { return (DWORD_PTR)a.KsConnectTo(&record, 0, 1); }},
        {"KsConnectToEx", [](DllApi& a) { return (DWORD_PTR)a.KsConnectToEx(&record, 0, 1, 5); }},
        {"KsListenFromW", [](DllApi& a) { return (DWORD_PTR)a.KsListenFromW(&record); }},
        {"KsGetConnectionHandle", [](DllApi& a) { return (DWORD_PTR)a.KsGetConnectionHandle(0x01000001); }},
        {"KsReadData", [](DllApi& a) { char b[4]; return (DWORD_PTR)a.KsReadData(0x01000001, b, &count, 0); }},
        {"KsWriteData", [](DllApi& a) { return (DWORD_PTR)a.KsWriteData(0x01000001, "abcd", &count, 0); }},
        {"KsFlushData", [](DllApi& a) { return (DWORD_PTR)a.KsFlushData(0x01000001); }},
        {"KsGetConnectionState", [](DllApi& a) { DWORD s; return (DWORD_PTR)a.KsGetConnectionState(0x01000001, &s); }},
        {"KsRegisterConnectionEventsCallback", [](DllApi& a) { return (DWORD_PTR)a.KsRegisterConnectionEventsCallback(0x01000001, 1, NoConnectionEvent, 0); }},
        {"KsGetTcpConnectionInfo", [](DllApi& a) { return (DWORD_PTR)a.KsGetTcpConnectionInfo(0x01000001, nullptr, nullptr, nullptr, nullptr); }},
        {"KsSslEnable", [](DllApi& a) { return (DWORD_PTR)a.KsSslEnable(0x01000001, nullptr); }},
        {"KsSslGetPeerCertificateCN", [](DllApi& a) { DWORD n; return (DWORD_PTR)a.KsSslGetPeerCertificateCN(0x01000001, nullptr, 0, &n); }},
        {"KsSslGetVersion", [](DllApi& a) { SslVersionInfo v; return (DWORD_PTR)a.KsSslGetVersion(0x01000001, &v); }},
        {"KsSslCheckCertificate", [](DllApi& a) { return (DWORD_PTR)a.KsSslCheckCertificate(L"x.pem"); }},
        {"KsSslCheckPrivateKey", [](DllApi& a) { return (DWORD_PTR)a.KsSslCheckPrivateKey(L"x.pem"); }},
        {"KsSslCheckRevocationList", [](DllApi& a) { return (DWORD_PTR)a.KsSslCheckRevocationList(L"x.pem"); }},
        {"KsSetBandwidthLimit", [](DllApi& a) { return (DWORD_PTR)a.KsSetBandwidthLimit(1, 2); }},
        {"KsSetBandwidthLimitPerSession", [](DllApi& a) { return (DWORD_PTR)a.KsSetBandwidthLimitPerSession(0x00800001, 2); }},
        {"KsListenForTransitConnection", [](DllApi& a) { return (DWORD_PTR)a.KsListenForTransitConnection(1, guid); }},
        {"KsListenForTransitConnectionEx", [](DllApi& a) { return (DWORD_PTR)a.KsListenForTransitConnectionEx(1, guid, 7000); }},
        {"KsEnumerateSessions", [](DllApi& a) { DWORD n = 1; return (DWORD_PTR)a.KsEnumerateSessions(&info, &n); }},
        {"KsGetSessionInfoW", [](DllApi& a) { return (DWORD_PTR)a.KsGetSessionInfoW(&guid, &info); }},
        {"KsStartNotification", [](DllApi& a) { return (DWORD_PTR)a.KsStartNotification(); }},
        {"KsGetSessionToken", [](DllApi& a) { return (DWORD_PTR)a.KsGetSessionToken(1); }},
        {"KsForwardPortUPnP", [](DllApi& a) { return (DWORD_PTR)a.KsForwardPortUPnP(5000, L"x"); }},
        {"KsRemoveForwardedPortUPnP", [](DllApi& a) { return (DWORD_PTR)a.KsRemoveForwardedPortUPnP(5000); }},
    };
}

// Exports of result None: they can only be judged by the last error.
std::vector<std::pair<const char*, std::function<void(DllApi&)>>> CheckedVoidExports() {
    return {
        {"KsCloseConnection", [](DllApi& a) { a.KsCloseConnection(0x01000001); }},
        {"KsSslDisable", [](DllApi& a) { a.KsSslDisable(0x01000001); }},
        {"KsRegisterEventNotification", [](DllApi& a) { a.KsRegisterEventNotification(1, NoSessionEvent, nullptr); }},
        {"KsUnregisterEventNotification", [](DllApi& a) { a.KsUnregisterEventNotification(0, nullptr, nullptr); }},
    };
}

// Runs both tables against a library that must be uninitialised at this point. A refusal means a
// result of 0, where there is one, and ERROR_DLL_INIT_FAILED as the last error; `when` only labels
// the failure messages.
void ExpectEverythingRefused(DllApi& api, const char* when) {
    for (const auto& c : CheckedExports()) {
        // A marker no export is expected to set: without it, the ERROR_DLL_INIT_FAILED left by the
        // previous case would let an export pass that never sets the last error.
        SetLastError(0xDEAD);
        DWORD_PTR r = c.call(api);
        // Read directly after the call, because the checks below may run code that changes the
        // last error.
        DWORD err = GetLastError();
        EXPECT_EQ(r, 0u) << c.name << " " << when;
        EXPECT_EQ(err, static_cast<DWORD>(ERROR_DLL_INIT_FAILED)) << c.name << " " << when;
    }
    for (const auto& c : CheckedVoidExports()) {
        SetLastError(0xDEAD);
        c.second(api);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED)) << c.first << " " << when;
    }
}

// Every test starts from an uninitialised library and calls KsInit itself if it needs it. TearDown
// restores that state even when an ASSERT leaves the test early, and the tests that have already
// cleaned up rely on a second KsCleanUp being harmless.
class Lifecycle : public ::testing::Test {
protected:
    DllApi& api = DllApi::Get();
    void TearDown() override { api.KsCleanUp(); }
};

TEST_F(Lifecycle, EveryCheckedExportRefusesBeforeInit) { ExpectEverythingRefused(api, "before KsInit"); }

// These exports answer ERROR_NOT_SUPPORTED rather than ERROR_DLL_INIT_FAILED before KsInit, which
// is why they are absent from the tables above. Adding them there would make the refusal checks
// fail.
TEST_F(Lifecycle, ExportsThatNeedNoInitWorkUninitialised) {
    SetLastError(0);
    EXPECT_EQ(api.KsStartSessionEnum(0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    SetLastError(0);
    EXPECT_EQ(api.KsGetNextSession(0, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    SetLastError(0);
    api.KsCloseEnumSession(0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    api.KsFreeProtocolParameter(nullptr);
    api.KsCleanUp();  // nothing was created: harmless
    api.KsCleanUp();
}

TEST_F(Lifecycle, InitTwiceCreatesNothingNew) {
    ASSERT_EQ(api.KsInit(), 0u);
    ASSERT_EQ(api.KsInit(), 0u);
    ProtocolParameter* p = nullptr;
    EXPECT_TRUE(api.KsResolveAddressW(1, L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 7, &p));
    api.KsFreeProtocolParameter(p);
    api.KsCleanUp();
    ExpectEverythingRefused(api, "after one KsCleanUp following two KsInit");
}

// Each round has to resolve an address after KsInit and refuse everything after KsCleanUp, so
// state left over from one round would show up in the next.
TEST_F(Lifecycle, InitCleanUpCyclesRepeat) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(api.KsInit(), 0u) << "round " << round;
        ProtocolParameter* p = nullptr;
        EXPECT_TRUE(api.KsResolveAddressW(2, L"127.0.0.1", 80, &p)) << "round " << round;
        api.KsFreeProtocolParameter(p);
        api.KsCleanUp();
        ExpectEverythingRefused(api, "after KsCleanUp");
    }
}

// Whether block is an allocated entry of the process heap. The caller holds
// the heap's lock, so no other thread can take the block meanwhile.
bool HeapHoldsBlock(const void* block) {
    // The entry must start zeroed: a null lpData tells HeapWalk to begin at the first entry, and
    // each later call continues from the one it filled in before.
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(GetProcessHeap(), &entry))
        if (entry.lpData == block) return (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0;
    return false;
}

// The record goes back to the heap after KsCleanUp, when every export that
// needs the library refuses.
TEST_F(Lifecycle, FreeAfterCleanUpReturnsTheRecordToTheHeap) {
    ASSERT_EQ(api.KsInit(), 0u);
    ProtocolParameter* p = nullptr;
    ASSERT_TRUE(api.KsResolveAddressW(1, L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 7, &p));
    api.KsCleanUp();
    HANDLE heap = GetProcessHeap();
    ASSERT_TRUE(HeapLock(heap));
    const bool heldBefore = HeapHoldsBlock(p);
    api.KsFreeProtocolParameter(p);
    const bool heldAfter = HeapHoldsBlock(p);
    HeapUnlock(heap);
    EXPECT_TRUE(heldBefore) << "the record is not a block of the process heap";
    EXPECT_FALSE(heldAfter) << "the record is still allocated";
    api.KsFreeProtocolParameter(nullptr);  // accepted, does nothing
}

TEST_F(Lifecycle, NotSupportedExportsAnswer50WhenInitialised) {
    ASSERT_EQ(api.KsInit(), 0u);
    SetLastError(0);
    EXPECT_EQ(api.KsStartSessionEnum(0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(Lifecycle, FlushAlwaysSucceedsWhenInitialised) {
    ASSERT_EQ(api.KsInit(), 0u);
    // Neither zero nor a number that no connection was opened under makes the flush fail. The last
    // error going from 0xDEAD to 0 shows that success writes it too.
    for (KSHANDLE h : {0u, 0x01000001u, 0x00800001u}) {
        SetLastError(0xDEAD);
        EXPECT_TRUE(api.KsFlushData(h));
        EXPECT_EQ(GetLastError(), 0u);
    }
}

// Host threads that keep calling while KsCleanUp runs are refused at once;
// KsCleanUp waits only for the calls that got in, not for a moment when no
// refused caller happens to be counted.
TEST_F(Lifecycle, CleanUpIsNotHeldUpByCallersThatKeepBeingRefused) {
    // A caller counted in before it is refused holds the count up only for a
    // few instructions, so one clean-up may still find a moment with none
    // counted: several rounds make that chance small.
    const int kRounds = 24;
    const int kCallers = 8;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(api.KsInit(), 0u);
        std::atomic<bool> stop{false};
        std::atomic<int> running{0};
        std::atomic<long> refused{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&] {
                // Nothing shared between the calls: the callers spend nearly all
                // their time inside the exports, as a busy host's threads do.
                auto flush = api.KsFlushData;
                ++running;
                long failed = 0;
                while (!stop.load(std::memory_order_relaxed)) failed += flush(0) ? 0 : 1;
                refused += failed;
            });
        }
        while (running < kCallers) Sleep(1);

        DWORD start = GetTickCount();
        auto cleanup = std::async(std::launch::async, [&] { api.KsCleanUp(); });
        bool returned = cleanup.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        DWORD took = GetTickCount() - start;
        stop = true;
        for (auto& t : callers) t.join();
        cleanup.wait();
        std::printf("round %d: KsCleanUp returned after %lu ms; %d callers were refused %ld times meanwhile\n", round,
                    static_cast<unsigned long>(took), kCallers, refused.load());
        EXPECT_TRUE(returned) << "KsCleanUp still waiting after 5 s while " << kCallers << " callers were refused";
        EXPECT_LT(took, 1000u) << "round " << round;
        EXPECT_GT(refused.load(), 0) << "the callers went on calling while KsCleanUp ran";
    }
}

// Every alias resolves to the same entry point as its prefixed export.
TEST(Exports, AliasesAreTheSameEntryPoints) {
    DllApi& api = DllApi::Get();
    int aliases = 0;
    for (const auto& e : AllExportNames()) {
        ASSERT_NE(api.Raw(e.name), nullptr) << e.name;
        // An empty operation marks a name that is not an alias; it only has to be exported.
        if (*e.operation) {
            ++aliases;
            EXPECT_EQ(api.Raw(e.name), api.Raw(e.operation)) << e.name << " vs " << e.operation;
        }
    }
    // Fixed totals catch a name dropped from the table, which the loop alone would not notice.
    // Adding or removing an export means changing them too.
    EXPECT_EQ(aliases, 30);
    EXPECT_EQ(AllExportNames().size(), 67u);
}

// The alias of a by-value GUID export takes its 16 bytes exactly like the Ks name.
TEST(Exports, TransitAliasTakesGuidByValue) {
    DllApi& api = DllApi::Get();
    // The pointer type is taken from the declaration of the prefixed export, so the calling
    // convention and the by-value GUID are the same as for a direct call.
    auto alias = reinterpret_cast<decltype(&KsListenForTransitConnection)>(api.Raw("ListenForTransitConnection"));
    GUID g = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
    SetLastError(0);
    // KsInit has not been called here, so the expected answer is the refusal; the call needs no
    // transit connection to come back with a known result.
    EXPECT_FALSE(alias(2, g));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
}

}  // namespace
