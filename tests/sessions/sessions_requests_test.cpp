// Enumeration and token requests through the exports, against the in-process
// stand-in service on the real session pipe.
#include "SessionsDllTest.h"

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <string>

using sessiontest::MakeSession;

namespace {

using RequestsTest = SessionsDllTest;

// The index only labels a failure message; it takes no part in the comparison.
void ExpectInfoOf(const SessionInfo& info, const ServiceSession& s, int i) {
    EXPECT_EQ(info.Tag, s.payload.Tag) << i;
    EXPECT_STREQ(info.UserName, s.payload.UserName) << i;
    EXPECT_STREQ(info.ComputerName, s.payload.ComputerName) << i;
    EXPECT_EQ(info.SessionId, s.payload.SessionId) << i;
}

TEST_F(RequestsTest, EnumerationCopiesWhatFitsAndReportsHowManyExist) {
    std::vector<ServiceSession> five;
    for (unsigned i = 0; i < 5; ++i) five.push_back(MakeSession(i, i % 2 == 1));
    StartService(five);
    InitLibrary();

    // There is one record more than the call is told about, so the third shows whether anything is
    // written past the room given.
    SessionInfo buffer[3];
    memset(buffer, 0xAB, sizeof(buffer));
    DWORD count = 2;
    SetLastError(0xDEAD);
    ASSERT_TRUE(api.KsEnumerateSessions(buffer, &count)) << GetLastError();
    // The count goes in as the room available and comes back as the number of sessions that exist:
    // 2 goes in, 5 comes out, and two records are copied.
    EXPECT_EQ(count, 5u);
    ExpectInfoOf(buffer[0], five[0], 0);
    ExpectInfoOf(buffer[1], five[1], 1);
    const BYTE* beyond = reinterpret_cast<const BYTE*>(&buffer[2]);
    for (size_t i = 0; i < sizeof(SessionInfo); ++i) ASSERT_EQ(beyond[i], 0xAB) << "written past the room given, byte " << i;

    // Both calls succeed and still return the total, so a caller can ask for the size first. A
    // null buffer is accepted whatever count comes with it.
    struct Case {
        const char* name;
        SessionInfo* buffer;
        DWORD count;
    } cases[] = {{"null buffer", nullptr, 7}, {"no room", buffer, 0}};
    memset(buffer, 0xAB, sizeof(buffer));
    for (const Case& c : cases) {
        DWORD n = c.count;
        EXPECT_TRUE(api.KsEnumerateSessions(c.buffer, &n)) << c.name;
        EXPECT_EQ(n, 5u) << c.name;
    }
    EXPECT_EQ(reinterpret_cast<const BYTE*>(buffer)[0], 0xAB) << "nothing copied without room";

    SetLastError(0);
    EXPECT_FALSE(api.KsEnumerateSessions(buffer, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The first call and the two cases make 3. The call with a null count is refused without
    // asking the service.
    EXPECT_EQ(service.RequestCount(CSessionService::kEnumerate), 3u);
}

// A reply that announces more records than it carries reports only those it
// carries, and copies nothing it does not have.
TEST_F(RequestsTest, EnumerationCountsOnlyTheRecordsItsReplyCarries) {
    const ServiceSession s0 = MakeSession(0), s1 = MakeSession(1);
    struct Case {
        const char* name;
        DWORD announced;
        std::vector<ServiceSession> carried;
        size_t tail;  // bytes of a record cut short after the whole ones
    } cases[] = {
        {"announces 1000, carries none", 1000, {}, 0},
        {"announces 5, carries one and a bit", 5, {s0}, 100},
        {"announces 2, carries two", 2, {s0, s1}, 0},
        {"announces 1, carries two", 1, {s0, s1}, 0},
    };
    std::mutex lock;
    std::string reply;
    StartService({});
    service.SetRequestHook([&](const ServerConnectionPtr& client, const BYTE* message, DWORD size) {
        if (size < 16 || message[12] != CSessionService::kEnumerate) return false;
        std::lock_guard<std::mutex> guard(lock);
        std::string answer = reply;
        memcpy(&answer[4], message + 4, 4);  // the request's number
        client->SendFrame(answer.data(), static_cast<DWORD>(answer.size()));
        return true;
    });
    InitLibrary();
    // No subscription is made in this test, so the connection is waited for directly before the
    // first request.
    ASSERT_TRUE(service.WaitForClients(1, 5000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed part of the reply is 20 bytes: its length at 0, the request's number at 4,
        // filled in by the hook, and the announced count at 16. The records follow.
        std::string body(20, '\0');
        for (const ServiceSession& s : c.carried) {
            SessionInfo info = {};
            info.Tag = s.payload.Tag;
            wcscpy(info.UserName, s.payload.UserName);
            wcscpy(info.ComputerName, s.payload.ComputerName);
            info.SessionId = s.payload.SessionId;
            body.append(reinterpret_cast<const char*>(&info), sizeof(info));
        }
        body.append(c.tail, 'r');
        // The length covers the whole reply, the fixed part and a cut-off record included, so a
        // reply without records has length 20.
        const DWORD length = static_cast<DWORD>(body.size());
        memcpy(&body[0], &length, 4);
        memcpy(&body[16], &c.announced, 4);
        {
            std::lock_guard<std::mutex> guard(lock);
            reply = body;
        }
        SessionInfo buffer[4];
        memset(buffer, 0xAB, sizeof(buffer));
        DWORD count = 3;
        ASSERT_TRUE(api.KsEnumerateSessions(buffer, &count)) << GetLastError();
        // The smaller of the announced and the whole carried records. For the four cases this
        // gives 0, 1, 2 and 1.
        const size_t held = std::min<size_t>(c.announced, c.carried.size());
        EXPECT_EQ(count, held);
        for (size_t i = 0; i < held; ++i) ExpectInfoOf(buffer[i], c.carried[i], static_cast<int>(i));
        // Everything after the held records must keep its fill pattern. With nothing held, that is
        // the whole buffer of four.
        const BYTE* beyond = reinterpret_cast<const BYTE*>(&buffer[held]);
        for (size_t b = 0; b < (4 - held) * sizeof(SessionInfo); ++b)
            ASSERT_EQ(beyond[b], 0xAB) << "written past the records the reply held, byte " << b;
    }
}

TEST_F(RequestsTest, TokenRequestIsAnsweredWithAHandleOfThisProcess) {
    const ServiceSession s0 = MakeSession(0);
    StartService({s0});
    InitLibrary();
    // Set to a value other than 0, so the check below shows that a successful call resets the last
    // error.
    SetLastError(0xDEAD);
    HANDLE token = api.KsGetSessionToken(s0.payload.SessionId);
    EXPECT_EQ(GetLastError(), 0u);
    ASSERT_NE(token, nullptr);
    BYTE user[256];
    DWORD size = 0;
    // The query works only if the handle is valid in this process, which a bare number from the
    // service's side would not show. The caller owns the handle and closes it.
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof(user), &size)) << GetLastError();
    CloseHandle(token);
    TokenRequestSeen seen = service.LastTokenRequest();
    EXPECT_EQ(seen.processId, GetCurrentProcessId());
    // The request names the thread that called the export, not one of the library's own.
    EXPECT_EQ(seen.threadId, GetCurrentThreadId());
    EXPECT_EQ(seen.sessionId, s0.payload.SessionId);

    // The service's refusal is the result.
    SetLastError(0);
    EXPECT_EQ(api.KsGetSessionToken(999), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_LOGON_SESSION));
    SetLastError(0);
    EXPECT_EQ(api.KsGetSessionToken(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The service does have this session, but lookups use the table that notifications fill. Without a
// subscription that table stays empty, so even a valid GUID is not found.
TEST_F(RequestsTest, SessionInfoRefusesNullArgumentsAndUnknownSessions) {
    StartService({MakeSession(0)});
    InitLibrary();
    const ServiceSession s0 = MakeSession(0);
    SessionInfo info;
    struct Case {
        const char* name;
        const GUID* guid;
        SessionInfo* out;
        DWORD error;
    } cases[] = {{"null guid", nullptr, &info, ERROR_INVALID_PARAMETER},
                 {"null record", &s0.payload.SessionGuid, nullptr, ERROR_INVALID_PARAMETER},
                 {"not subscribed, so unknown", &s0.payload.SessionGuid, &info, ERROR_FILE_NOT_FOUND}};
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(api.KsGetSessionInfoW(c.guid, c.out)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

}  // namespace
