// In-process stand-in for the session service (the same protocol code as
// sessionsvc.exe) with hooks to misbehave, plus session data and a recorder
// of session callbacks.
#pragma once

#include "SessionService.h"
#include "mvksapi.h"

#include <mutex>
#include <string>
#include <vector>

namespace sessiontest {

extern const wchar_t kSessionPipe[];

// Session number i: GUID, id 10+i, "user<i>", "PC<i>", kind 1, tag 100+i.
ServiceSession MakeSession(unsigned i, bool rdp = false);
// The same with a GUID of its own (no other test process has the session).
ServiceSession MakeFreshSession(unsigned i);
// The same session as sessionsvc's command-line text.
std::wstring TextOf(const ServiceSession& s);
std::string NarrowTextOf(const ServiceSession& s);
std::string GuidTextOf(const GUID& g);
// A pipe name private to this test process.
std::wstring UniquePipeName(const wchar_t* tag);
// A fresh session GUID text (lower case): a tunnel key, and its pipe's name,
// that no other test process uses.
std::wstring FreshSessionText();

class SessionPipeFixture : public CSessionService {
public:
    // Serves this process only: a library that another test process started
    // cannot join in on the shared session pipe.
    explicit SessionPipeFixture(const std::wstring& pipeName = kSessionPipe) : CSessionService(pipeName) {
        ServeOnlyProcess(GetCurrentProcessId());
    }

    bool WaitForClients(size_t n, unsigned timeoutMs);
    bool WaitForSubscribers(size_t n, unsigned timeoutMs);
    // To every connected client, subscribed or not.
    void SendFrameToAll(const void* message, DWORD size);
    void SendRawToAll(const void* bytes, DWORD size);
};

// Records every session callback it is registered for (context = the recorder).
class SessionEventLog {
public:
    struct Entry {
        DWORD event;
        bool hasPayload;
        SessionPayload payload;
        void* context;
    };

    static void CALLBACK Callback(DWORD event, const SessionPayload* payload, void* context);
    void Record(DWORD event, const SessionPayload* payload, void* context);
    std::vector<Entry> Entries();
    size_t Count();
    size_t Count(DWORD event);
    bool WaitForCount(size_t n, unsigned timeoutMs);
    bool WaitForEvent(DWORD event, size_t n, unsigned timeoutMs);
    void Clear();
    // "1:user0 64:user1 ..." for failure messages.
    std::string Describe();

private:
    std::mutex m_lock;
    std::vector<Entry> m_entries;
};

bool SamePayload(const SessionPayload& a, const SessionPayload& b);

}  // namespace sessiontest
