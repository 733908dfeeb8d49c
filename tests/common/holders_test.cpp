// The holders: each kind closes its own resource once, hands it over on
// release and move, and never changes the caller's last error.
// Project headers first: they bring winsock2.h before windows.h.
#include "common/Locks.h"
#include "common/OwnedHandle.h"
#include "common/OwnedMalloc.h"
#include "common/OwnedModule.h"
#include "common/OwnedRegKey.h"
#include "common/OwnedSocket.h"
#include "common/OwnedWsaEvent.h"
#include "helpers/TestEnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

namespace {

const DWORD kCallerError = 0xC0DE;

bool HandleIsOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

bool SocketIsOpen(SOCKET s) {
    int type = 0;
    int len = sizeof(type);
    return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

bool KeyIsOpen(HKEY key) {
    DWORD subkeys = 0;
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr) == ERROR_SUCCESS;
}

// A library this process has not loaded otherwise.
const wchar_t kSpareModule[] = L"mpr.dll";

// One row per kind: make a real resource, hold it, drop the holder, and ask
// the system whether the resource is still open.
struct Kind {
    const char* name;
    std::function<bool()> heldThenDropped;  // true when the drop closed it
    std::function<void()> dropBogus;        // drops a holder of a value the system rejects
};

std::vector<Kind> Kinds() {
    return {
        {"OwnedHandle",
         [] {
             HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             { OwnedHandle h(ev); }
             return !HandleIsOpen(ev);
         },
         [] { OwnedHandle h(reinterpret_cast<HANDLE>(0x7FFFFFF0)); }},
        {"OwnedSocket",
         [] {
             SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             { OwnedSocket h(s); }
             return s != INVALID_SOCKET && !SocketIsOpen(s);
         },
         [] { OwnedSocket h(static_cast<SOCKET>(0x7FFFFFF0)); }},
        {"OwnedWsaEvent",
         [] {
             WSAEVENT ev = WSACreateEvent();
             { OwnedWsaEvent h(ev); }
             return ev != WSA_INVALID_EVENT && !HandleIsOpen(ev);
         },
         [] { OwnedWsaEvent h(reinterpret_cast<WSAEVENT>(0x7FFFFFF0)); }},
        {"OwnedRegKey",
         [] {
             HKEY key = nullptr;
             if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
             { OwnedRegKey h(key); }
             return !KeyIsOpen(key);
         },
         [] { OwnedRegKey h(reinterpret_cast<HKEY>(0x7FFFFFF0)); }},
        {"OwnedModule",
         [] {
             if (GetModuleHandleW(kSpareModule) != nullptr) return false;
             { OwnedModule h(LoadLibraryW(kSpareModule)); }
             return GetModuleHandleW(kSpareModule) == nullptr;
         },
         [] { OwnedModule h(reinterpret_cast<HMODULE>(0x7FFFFFF0)); }},
    };
}

}  // namespace

TEST(Holders, EachKindClosesItsResourceWhenDropped) {
    testenv::EnsureWinsock();
    for (const Kind& k : Kinds()) EXPECT_TRUE(k.heldThenDropped()) << k.name;
}

// A close that fails (here: a value the system does not know) sets the last
// error; the holder must put back the caller's.
TEST(Holders, ClosingKeepsTheCallersLastError) {
    testenv::EnsureWinsock();
    for (const Kind& k : Kinds()) {
        SetLastError(kCallerError);
        k.dropBogus();
        EXPECT_EQ(GetLastError(), kCallerError) << k.name;
    }
}

TEST(Holders, ReleaseHandsOverAndResetClosesOnlyTheOldOne) {
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OwnedHandle h(first);
    h.reset(second);
    EXPECT_FALSE(HandleIsOpen(first));
    EXPECT_TRUE(HandleIsOpen(second));

    OwnedHandle moved(std::move(h));
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(moved.get(), second);
    HANDLE out = moved.release();
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(HandleIsOpen(out)) << "release must not close";
    OwnedHandle again(out);
    again.reset(out);  // the same value again: still held, not closed
    EXPECT_TRUE(HandleIsOpen(out));
}

TEST(Holders, MallocBlockGrowsWithItsBytesAndKeepsThemWhenGrowingFails) {
    OwnedMalloc block(16);
    ASSERT_TRUE(block);
    memcpy(block.get(), "0123456789abcdef", 16);
    ASSERT_TRUE(block.Resize(1 << 20));
    EXPECT_EQ(memcmp(block.get(), "0123456789abcdef", 16), 0);
    BYTE* before = block.get();
    EXPECT_FALSE(block.Resize(0x7FFFFFF0u)) << "no 2 GiB block in a 32-bit process";
    EXPECT_EQ(block.get(), before);
    EXPECT_EQ(memcmp(block.get(), "0123456789abcdef", 16), 0);
}

TEST(Guards, MutexGuardTakesAnAbandonedMutexAndUnlockEarlyLeavesItOnce) {
    OwnedHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    std::thread([&] { WaitForSingleObject(mutex.get(), INFINITE); }).join();  // ends holding it
    {
        MutexGuard guard(mutex);
        EXPECT_TRUE(guard.Locked()) << "abandoned counts as acquired";
        guard.Unlock();
        EXPECT_FALSE(guard.Locked());
        // Another thread can take it now: the early Unlock released it.
        DWORD r = WAIT_FAILED;
        std::thread([&] {
            r = WaitForSingleObject(mutex.get(), 0);
            if (r == WAIT_OBJECT_0) ReleaseMutex(mutex.get());
        }).join();
        EXPECT_EQ(r, static_cast<DWORD>(WAIT_OBJECT_0));
    }
    // The destructor did not release a second time: the mutex is not ours.
    EXPECT_FALSE(ReleaseMutex(mutex.get()));
}

TEST(Guards, MutexGuardOnAClosedHandleIsNotLocked) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    { OwnedHandle closer(m); }
    MutexGuard guard(m);
    EXPECT_FALSE(guard.Locked());
}

// What another thread can take of the lock right now.
struct SrwProbe {
    bool shared;
    bool exclusive;
};

SrwProbe Probe(SRWLOCK* lock) {
    SrwProbe p = {};
    std::thread([&] {
        p.shared = TryAcquireSRWLockShared(lock) != FALSE;
        if (p.shared) ReleaseSRWLockShared(lock);
        p.exclusive = TryAcquireSRWLockExclusive(lock) != FALSE;
        if (p.exclusive) ReleaseSRWLockExclusive(lock);
    }).join();
    return p;
}

TEST(Guards, SharedGuardSharesExclusiveGuardExcludesAndBothLeave) {
    SRWLOCK lock = SRWLOCK_INIT;
    {
        SrwSharedGuard guard(&lock);
        SrwProbe p = Probe(&lock);
        EXPECT_TRUE(p.shared);
        EXPECT_FALSE(p.exclusive);
    }
    {
        SrwExclusiveGuard guard(&lock);
        SrwProbe p = Probe(&lock);
        EXPECT_FALSE(p.shared);
        EXPECT_FALSE(p.exclusive);
    }
    SrwProbe after = Probe(&lock);
    EXPECT_TRUE(after.exclusive) << "both guards released the lock";
}
