// A tunnel manager on a scripted in-process tunnel pipe of the test's own,
// and a recorder of the connection events it delivers.
#pragma once

#include "helpers/SessionLogCapture.h"
#include "helpers/SessionPipeFixture.h"
#include "helpers/TestEnv.h"
#include "helpers/TunnelPipeFixture.h"
#include "tunnels/TSConnMgr.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tunneltest {

// Every (handle, event, context) a callback saw, in order.
class EventLog {
public:
    // The thread is recorded as well, so a test can check which thread a callback ran on.
    struct Entry {
        KSHANDLE handle;
        DWORD event;
        DWORD context;
        DWORD thread;
    };
    static void CALLBACK Callback(KSHANDLE h, DWORD event, DWORD context) { Of(context)->Record(h, event, context); }
    // Sets bit 0x100, so one log can tell its two callbacks apart: event 1 is recorded as 0x101.
    static void CALLBACK Second(KSHANDLE h, DWORD event, DWORD context) { Of(context)->Record(h, event | 0x100, context); }
    // The context that routes to this log.
    DWORD Context() const { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(this)); }

    void Record(KSHANDLE h, DWORD event, DWORD context) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries.push_back(Entry{h, event, context, GetCurrentThreadId()});
        m_cv.notify_all();
    }
    // Returns a copy, so callers can walk it without holding the lock that Record needs.
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entries;
    }
    std::vector<DWORD> EventsOf(KSHANDLE h) {
        std::vector<DWORD> out;
        for (const Entry& e : Entries())
            if (e.handle == h) out.push_back(e.event);
        return out;
    }
    // An event recorded before the call counts too. The match is exact, so events that came
    // through Second need the 0x100 bit.
    bool WaitFor(KSHANDLE h, DWORD event, unsigned timeoutMs) {
        return testenv::WaitFor([&] {
            for (const Entry& e : Entries())
                if (e.handle == h && e.event == event) return true;
            return false;
        }, timeoutMs);
    }
    size_t Count() { return Entries().size(); }

private:
    // Reverses Context(). The context is the log's address, so the log must outlive every callback
    // registered with it.
    static EventLog* Of(DWORD context) { return reinterpret_cast<EventLog*>(static_cast<uintptr_t>(context)); }
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Entry> m_entries;
};

// The same n and seed always give the same bytes, and a smaller n gives a prefix. With seed 0, x
// starts at 1, becomes 1103527590, and the first byte is 0xC6.
inline std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after short
        // periods.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// The record of a tunnel endpoint, as the connection manager takes it.
inline ProtocolParameter TunnelRecord(const std::wstring& text, DWORD port) {
    ProtocolParameter p = {};
    p.iTypeProtocol = KS_PROTOCOL_TUNNEL;
    // Longer text is cut at 259 characters. wcsncpy then adds no terminator, so the record has to
    // start zeroed.
    wcsncpy(p.szAddress, text.c_str(), 259);
    p.dwPort = port;
    return p;
}

// Short limits, so time-outs are seen within a test.
inline TunnelLimits ShortLimits() {
    TunnelLimits l;
    l.listenReplyMs = 600;
    l.openReplyMs = 600;
    l.writeWaitMs = 1500;
    l.readerStallMs = 1500;
    return l;
}

class TunnelRig : public ::testing::Test {
protected:
    void SetUp() override {
        g_pLogger = &capture;
        ASSERT_TRUE(service.Start());
        manager.reset(new CTSConnMgr(name.c_str(), Limits()));
        ASSERT_EQ(manager->Start(), 0u);
        ASSERT_TRUE(service.WaitForClients(1, 5000));
    }
    void TearDown() override {
        // The manager is null when SetUp failed early or the test has already reset it.
        if (manager) manager->CloseAll();
        // Must go before the members do: events and capture are declared after manager and would
        // be destroyed first.
        manager.reset();
        service.Stop();
        g_pLogger = nullptr;
    }
    // Called from SetUp, not a constructor, so a derived fixture's override takes effect.
    virtual TunnelLimits Limits() { return TunnelLimits(); }

    KSHANDLE ListenOn(DWORD port) {
        KSHANDLE h = 0;
        EXPECT_EQ(manager->Listen(port, &h, FALSE), 0u);
        return h;
    }
    // A synchronous connect; the fixture gives it ConnIdOfOpen(n) for the n-th open.
    KSHANDLE Open(DWORD port) {
        KSHANDLE h = 0;
        EXPECT_EQ(manager->Connect(port, &h, FALSE), 0u);
        return h;
    }
    // The timeout applies to each Read, not to the whole. A failed Read ends the loop and the
    // shorter string is returned.
    std::string ReadAll(KSHANDLE h, size_t n, DWORD timeoutMs = 5000) {
        std::string got(n, '\0');
        size_t have = 0;
        while (have < n) {
            DWORD len = static_cast<DWORD>(n - have);
            if (manager->Read(h, &got[have], &len, timeoutMs) != 0) break;
            have += len;
        }
        got.resize(have);
        return got;
    }
    // A failed ASSERT leaves only this helper; the test goes on.
    void Register(KSHANDLE h, DWORD mask = 0xFF) {
        ASSERT_EQ(manager->RegisterConnectionEventsCallback(h, mask, EventLog::Callback, events.Context()), 0u);
    }

    // Declared before service, which is initialised from it.
    std::wstring name = sessiontest::UniquePipeName(L"tunnel") + L"-" +
                        std::to_wstring(reinterpret_cast<uintptr_t>(this));
    TunnelPipeFixture service{name};
    std::unique_ptr<CTSConnMgr> manager;
    EventLog events;
    SessionLogCapture capture;
};

}  // namespace tunneltest
