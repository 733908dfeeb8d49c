#include "helpers/SessionPipeFixture.h"

#include "helpers/TestEnv.h"

#include <rpc.h>

#include <cstdio>
#include <cstring>

namespace sessiontest {

const wchar_t kSessionPipe[] = L"5383A2AC-1A89-473F-BF12-184A5C2853E6_3";

ServiceSession MakeSession(unsigned i, bool rdp) {
    ServiceSession s;
    // Zeroes padding and the unused rest of the name arrays as well; SamePayload compares raw
    // bytes, so leftovers there would make equal sessions differ. The zeros also end both names.
    memset(&s.payload, 0, sizeof(s.payload));
    s.payload.Tag = 100 + i;
    s.payload.SessionGuid = GUID{0x5e550000u + i, 0x1234, static_cast<unsigned short>(0x4000 + i),
                                 {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, static_cast<unsigned char>(i)}};
    _snwprintf(s.payload.UserName, 256, L"user%u", i);
    _snwprintf(s.payload.ComputerName, 15, L"PC%u", i);
    s.payload.SessionId = 10 + i;
    s.payload.Kind = 1;
    s.rdp = rdp;
    return s;
}

ServiceSession MakeFreshSession(unsigned i) {
    ServiceSession s = MakeSession(i);
    // Replaces only the GUID; names, ids, kind and tag remain those of session i, so sessions made
    // twice from one number differ by GUID alone.
    UuidCreate(&s.payload.SessionGuid);
    return s;
}

std::string GuidTextOf(const GUID& g) {
    // The text takes 36 characters and its terminator, which fits in 40.
    char text[40];
    snprintf(text, sizeof(text), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g.Data1),
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
             g.Data4[7]);
    return text;
}

std::string NarrowTextOf(const ServiceSession& s) {
    std::string user, pc;
    // Each character is cut to one byte, which keeps the ASCII names made here intact but would
    // not keep others.
    for (const wchar_t* p = s.payload.UserName; *p; ++p) user += static_cast<char>(*p);
    for (const wchar_t* p = s.payload.ComputerName; *p; ++p) pc += static_cast<char>(*p);
    // The field order is GUID, session id, user, computer, kind, tag, rdp. MakeSession(1) gives
    // "5e550001-1234-4001-8011-223344556601,11,user1,PC1,1,101,0".
    return GuidTextOf(s.payload.SessionGuid) + "," + std::to_string(s.payload.SessionId) + "," + user + "," + pc + "," +
           std::to_string(s.payload.Kind) + "," + std::to_string(s.payload.Tag) + "," + (s.rdp ? "1" : "0");
}

std::wstring TextOf(const ServiceSession& s) {
    std::string n = NarrowTextOf(s);
    return std::wstring(n.begin(), n.end());
}

std::wstring UniquePipeName(const wchar_t* tag) {
    // The process id keeps test processes running side by side apart; within one process the tag
    // has to differ.
    return L"mvks-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + tag;
}

std::wstring FreshSessionText() {
    GUID g;
    UuidCreate(&g);
    const std::string text = GuidTextOf(g);
    return std::wstring(text.begin(), text.end());
}

// Compares padding and the characters after a name's terminator too, so both sides need to come
// from fully initialised or copied payloads.
bool SamePayload(const SessionPayload& a, const SessionPayload& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// ---- SessionPipeFixture ----

bool SessionPipeFixture::WaitForClients(size_t n, unsigned timeoutMs) {
    return testenv::WaitFor([&] { return Server().ClientCount() >= n; }, timeoutMs);
}

bool SessionPipeFixture::WaitForSubscribers(size_t n, unsigned timeoutMs) {
    return testenv::WaitFor([&] { return SubscriberCount() >= n; }, timeoutMs);
}

void SessionPipeFixture::SendFrameToAll(const void* message, DWORD size) {
    for (const ServerConnectionPtr& c : Server().Clients()) c->SendFrame(message, size);
}

void SessionPipeFixture::SendRawToAll(const void* bytes, DWORD size) {
    for (const ServerConnectionPtr& c : Server().Clients()) c->SendRaw(bytes, size);
}

// ---- SessionEventLog ----

void CALLBACK SessionEventLog::Callback(DWORD event, const SessionPayload* payload, void* context) {
    // The context given at registration must be a recorder, and it has to outlive the
    // registration.
    static_cast<SessionEventLog*>(context)->Record(event, payload, context);
}

void SessionEventLog::Record(DWORD event, const SessionPayload* payload, void* context) {
    Entry e;
    e.event = event;
    e.hasPayload = payload != nullptr;
    // A callback without payload leaves zeros here, told apart from a real payload by hasPayload.
    memset(&e.payload, 0, sizeof(e.payload));
    // Takes a copy, so the entry does not depend on the caller's payload after the callback
    // returns.
    if (payload) memcpy(&e.payload, payload, sizeof(e.payload));
    e.context = context;
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.push_back(e);
}

std::vector<SessionEventLog::Entry> SessionEventLog::Entries() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Hands out a copy, so the caller can walk it while callbacks go on adding entries.
    return m_entries;
}

size_t SessionEventLog::Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries.size();
}

size_t SessionEventLog::Count(DWORD event) {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (const Entry& e : m_entries) n += e.event == event ? 1 : 0;
    return n;
}

bool SessionEventLog::WaitForCount(size_t n, unsigned timeoutMs) {
    // The lock is taken anew for each Count and not held across the wait; otherwise Record could
    // not add the entry being waited for.
    return testenv::WaitFor([&] { return Count() >= n; }, timeoutMs);
}

bool SessionEventLog::WaitForEvent(DWORD event, size_t n, unsigned timeoutMs) {
    return testenv::WaitFor([&] { return Count(event) >= n; }, timeoutMs);
}

void SessionEventLog::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Counts start again from zero, so later waits see only events recorded after this.
    m_entries.clear();
}

std::string SessionEventLog::Describe() {
    std::string out;
    // Works on the copy from Entries(), as that call takes the lock itself.
    for (const Entry& e : Entries()) {
        out += std::to_string(e.event) + ":";
        if (e.hasPayload)
            for (const wchar_t* p = e.payload.UserName; *p && p < e.payload.UserName + 257; ++p) out += static_cast<char>(*p);
        else
            out += "-";
        out += " ";
    }
    return out;
}

}  // namespace sessiontest
