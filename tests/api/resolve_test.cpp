// Endpoint records: what KsResolveAddressW puts in them and what it refuses.
#include "helpers/DllApi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Frees its records in the destructor, which GoogleTest runs after TearDown. Each record is
// therefore released after KsCleanUp, and this works because KsFreeProtocolParameter does not need
// an initialised library.
class Resolve : public ::testing::Test {
protected:
    DllApi& api = DllApi::Get();
    void SetUp() override { ASSERT_EQ(api.KsInit(), 0u); }
    void TearDown() override { api.KsCleanUp(); }

    // Resolves and keeps the record for the test; frees it at the end.
    ProtocolParameter* Make(INT type, const wchar_t* address, DWORD port, BOOL expected = TRUE) {
        ProtocolParameter* p = reinterpret_cast<ProtocolParameter*>(0x1);  // must be overwritten
        BOOL ok = api.KsResolveAddressW(type, address, port, &p);
        // Saved before the checks below can change it; tests read m_lastError instead of calling
        // GetLastError themselves.
        m_lastError = GetLastError();
        EXPECT_EQ(ok, expected) << "type " << type;
        if (!ok) {
            EXPECT_EQ(p, nullptr) << "a failed resolve must leave the output null";
            return nullptr;
        }
        // The fixture owns the record from here on, so a test must not free what Make returns.
        m_records.push_back(p);
        return p;
    }
    void TearDownRecords() {}
    ~Resolve() override {
        for (auto* p : m_records) DllApi::Get().KsFreeProtocolParameter(p);
    }

    DWORD m_lastError = 0;
    std::vector<ProtocolParameter*> m_records;
};

bool AllZero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

TEST_F(Resolve, LocalhostGivesLoopbackForBothTcpTypes) {
    for (INT type : {2, 3}) {
        ProtocolParameter* p = Make(type, L"localhost", 443);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->iTypeProtocol, type);
        EXPECT_STREQ(p->szAddress, L"127.0.0.1");
        EXPECT_EQ(p->dwPort, 443u);
        EXPECT_TRUE(AllZero(&p->guidSession, sizeof(GUID)));
        EXPECT_TRUE(AllZero(p->reserved, sizeof(p->reserved)));
    }
}

TEST_F(Resolve, Ipv4LiteralComesBackUnchanged) {
    ProtocolParameter* p = Make(2, L"192.168.1.20", 80);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->szAddress, L"192.168.1.20");
}

TEST_F(Resolve, PortIsStoredWhole) {
    ProtocolParameter* tcp = Make(2, L"127.0.0.1", 70000);
    ProtocolParameter* tunnel = Make(1, L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 70000);
    ASSERT_NE(tcp, nullptr);
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(tcp->dwPort, 70000u);
    EXPECT_EQ(tunnel->dwPort, 70000u);
}

// The text must be kept as written and also appear in binary form. The marker set beforehand shows
// that a successful resolve resets the last error to 0.
TEST_F(Resolve, GuidTextIsParsedIntoTheRecord) {
    const wchar_t* text = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    SetLastError(0xDEAD);
    ProtocolParameter* p = Make(1, text, 3389);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(m_lastError, 0u);
    EXPECT_STREQ(p->szAddress, text);
    const GUID want = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
    EXPECT_EQ(std::memcmp(&p->guidSession, &want, sizeof(GUID)), 0);
}

// A session text becomes the name of the session's pipe ("\\.\pipe\" and
// the text): anything but a GUID text could leave the pipe namespace.
TEST_F(Resolve, OnlyAGuidTextStandsForASession) {
    const std::wstring g = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const std::wstring refused[] = {
        L"tunnel",
        L"..\\..\\C:\\some\\file.txt",
        L"..\\" + g,
        g + L"\\..\\..\\C:\\some\\file.txt",
        L"\\\\server\\share\\" + g,
        L"{" + g + L"}",
        g + L" ",
        g.substr(0, 35),
        g.substr(0, 35) + L"g",
        L"0f1e2d3c-4b5a-6978-8796.a5b4c3d2e1f0",
        L"",
    };
    for (const std::wstring& text : refused) {
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        Make(1, text.c_str(), 3389, FALSE);
        EXPECT_EQ(m_lastError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // Either letter case, as UuidFromStringW reads it; kept as given.
    const std::wstring upper = L"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    ProtocolParameter* p = Make(1, upper.c_str(), 3389);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->szAddress, upper.c_str());
    EXPECT_FALSE(AllZero(&p->guidSession, sizeof(GUID)));
}

TEST_F(Resolve, RefusedInputsLeaveTheOutputNull) {
    // A std::wstring cannot stand for a null pointer, so the flag selects null and the address is
    // then ignored.
    struct Case {
        INT type;
        std::wstring address;
        bool nullAddress;
    };
    const Case cases[] = {
        {0, L"localhost", false},
        {4, L"localhost", false},
        {-1, L"localhost", false},
        {1, std::wstring(260, L'a'), false},  // does not fit the record
        {1, L"", true},
        {2, L"", true},
    };
    for (const Case& c : cases) {
        // A non-null start value, never dereferenced, proves that the refusal itself writes null.
        ProtocolParameter* p = reinterpret_cast<ProtocolParameter*>(0x1);
        SetLastError(0);
        EXPECT_FALSE(api.KsResolveAddressW(c.type, c.nullAddress ? nullptr : c.address.c_str(), 1, &p)) << c.type;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.type;
        EXPECT_EQ(p, nullptr) << c.type;
    }
}

TEST_F(Resolve, NullOutputPointerIsRefused) {
    SetLastError(0);
    EXPECT_FALSE(api.KsResolveAddressW(2, L"localhost", 1, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Resolve, Ipv6OnlyAddressFails) {
    // An IPv6 literal has no IPv4 form to store. Only a nonzero error is required, not a
    // particular code.
    ProtocolParameter* p = Make(2, L"::1", 1, FALSE);
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(m_lastError, 0u);
}

// Uses no fixture, so KsInit has not run. This refusal comes before the output is touched, unlike
// the refusals after KsInit, which set it to null; a caller cannot count on null here.
TEST(ResolveUninitialised, OutputIsLeftUntouched) {
    DllApi& api = DllApi::Get();
    ProtocolParameter* p = reinterpret_cast<ProtocolParameter*>(0x1234);
    SetLastError(0);
    EXPECT_FALSE(api.KsResolveAddressW(2, L"localhost", 1, &p));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(p, reinterpret_cast<ProtocolParameter*>(0x1234));
}

}  // namespace
