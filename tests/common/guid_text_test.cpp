// GUID texts read and written by the library's own code, against the
// system's UuidFromStringW and UuidToStringW: the same texts taken, the
// same GUIDs, the same spelling.
#include "common/GuidText.h"

#include <gtest/gtest.h>
#include <rpc.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// What the system makes of text: taken or not, and the GUID.
bool SystemParse(const std::wstring& text, GUID* out) {
    *out = GUID{};
    return UuidFromStringW(reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(text.c_str())), out) == RPC_S_OK;
}

void ExpectSameAsSystem(const std::wstring& text) {
    GUID mine = {}, system = {};
    const bool took = guidtext::Parse(text.c_str(), text.size() + 1, &mine);
    ASSERT_EQ(took, SystemParse(text, &system)) << std::string(text.begin(), text.end());
    if (took) {
        EXPECT_EQ(std::memcmp(&mine, &system, sizeof(GUID)), 0) << std::string(text.begin(), text.end());
    }
}

TEST(GuidText, TakesWhatUuidFromStringTakes) {
    const wchar_t* const cases[] = {
        L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
        L"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
        L"00000000-0000-0000-0000-000000000000",
        L"ffffffff-ffff-ffff-ffff-ffffffffffff",
        L"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
        L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",
        L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00",
        L"0f1e2d3c04b5a-6978-8796-a5b4c3d2e1f0",
        L"0f1e2d3c-4b5a-6978-8796+a5b4c3d2e1f0",
        L"0f1e2d3g-4b5a-6978-8796-a5b4c3d2e1f0",
        L" 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",
        L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f ",
        L"tunnel",
        L"",
    };
    for (const wchar_t* text : cases) ExpectSameAsSystem(text);
}

TEST(GuidText, EveryUnitAtEveryPlaceAsTheSystemReadsIt) {
    // Each position of a valid text replaced by characters around the
    // digit and letter ranges, and by non-ASCII units.
    const std::wstring valid = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const wchar_t probes[] = {L'/', L'0', L'9', L':', L'@', L'A', L'F', L'G', L'`', L'a', L'f', L'g',
                              L'-', L'{', L' ', 0x00E9, 0xFF10, 0x0130};
    for (size_t i = 0; i < valid.size(); ++i) {
        for (wchar_t c : probes) {
            std::wstring text = valid;
            text[i] = c;
            ExpectSameAsSystem(text);
        }
    }
}

TEST(GuidText, RandomTextsOfTheRightShape) {
    std::mt19937 random(20191112);
    const wchar_t alphabet[] = L"0123456789abcdefABCDEFgG-{}x ";
    for (int n = 0; n < 20000; ++n) {
        std::wstring text(36, L'0');
        for (size_t i = 0; i < text.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // Mostly well formed, so that the taken texts are many too.
            if (random() % 8 != 0)
                text[i] = dash ? L'-' : alphabet[random() % 22];
            else
                text[i] = alphabet[random() % (sizeof(alphabet) / sizeof(wchar_t) - 1)];
        }
        ExpectSameAsSystem(text);
    }
}

TEST(GuidText, FormatsAsUuidToStringDoes) {
    std::mt19937 random(4312);
    for (int n = 0; n < 2000; ++n) {
        GUID g;
        for (size_t i = 0; i < sizeof(g); ++i) reinterpret_cast<unsigned char*>(&g)[i] = static_cast<unsigned char>(random());
        wchar_t mine[guidtext::kTextUnits + 1];
        guidtext::Format(g, mine);
        RPC_WSTR system = nullptr;
        ASSERT_EQ(UuidToStringW(&g, &system), RPC_S_OK);
        EXPECT_EQ(std::wstring(mine), std::wstring(reinterpret_cast<wchar_t*>(system)));
        RpcStringFreeW(&system);
    }
}

TEST(GuidText, NullIsTheZeroGuidAndTheBoundIsKept) {
    GUID g;
    std::memset(&g, 0xAB, sizeof(g));
    EXPECT_TRUE(guidtext::Parse(nullptr, 0, &g));
    const GUID zero = {};
    EXPECT_EQ(std::memcmp(&g, &zero, sizeof(GUID)), 0);
    // A valid text whose terminator lies beyond the bound is not read as one.
    const wchar_t text[] = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    EXPECT_FALSE(guidtext::Parse(text, 36, &g));
    EXPECT_TRUE(guidtext::Parse(text, 37, &g));
}

}  // namespace
