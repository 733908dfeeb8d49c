// OpenSSL is linked into the DLL statically, so the DLL must free the state
// OpenSSL keeps per thread (error queue, random generators) when a thread
// leaves; otherwise every short-lived thread that touched TLS leaks it.
#include "helpers/DllApi.h"
#include "helpers/TlsCerts.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Bytes allocated in all of the process's heaps.
SIZE_T HeapBytesInUse() {
    std::vector<HANDLE> heaps(256);
    DWORD n = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    SIZE_T total = 0;
    for (DWORD i = 0; i < n && i < heaps.size(); ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e = {};
        while (HeapWalk(heaps[i], &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += e.cbData;
        HeapUnlock(heaps[i]);
    }
    return total;
}

const wchar_t* g_path = nullptr;

// A failed check leaves an error queue and, through its context, random generators.
DWORD WINAPI TouchOpenSsl(void*) {
    DllApi::Get().KsSslCheckPrivateKey(g_path);
    return 0;
}

void RunThreads(int count) {
    for (int i = 0; i < count; ++i) {
        HANDLE t = CreateThread(nullptr, 0, TouchOpenSsl, nullptr, 0, nullptr);
        ASSERT_NE(t, nullptr);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
}

TEST(TlsThreadState, ThreadsLeaveNoOpenSslStateBehind) {
    ASSERT_TRUE(tlscerts::Available()) << "certificate set missing: the tls_certs fixture makes it";
    DllApi& api = DllApi::Get();
    ASSERT_EQ(api.KsInit(), 0u);
    std::wstring garbage = tlscerts::Path("garbage.txt");
    g_path = garbage.c_str();
    RunThreads(50);  // OpenSSL's process-wide state is made once
    const int kThreads = 300;
    SIZE_T before = HeapBytesInUse();
    RunThreads(kThreads);
    SIZE_T after = HeapBytesInUse();
    // Kept per thread, the state is about 4 KiB. Half of that per thread
    // separates a leak from what the library's own queues (the log writer's
    // blocks, 32 KiB each) may add while the machine is busy.
    long long grown = static_cast<long long>(after) - static_cast<long long>(before);
    EXPECT_LT(grown, kThreads * 2048LL) << "heap grew by " << grown << " bytes over " << kThreads << " threads";
    api.KsCleanUp();
}

}  // namespace
