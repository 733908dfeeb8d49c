// ksnc's command line.
#include "KsncOptions.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(KsncOptions, AcceptedCommandLines) {
    struct Case {
        // The members after args are the values expected from them. Rows without -a or -t show the
        // defaults, one attempt and no idle limit.
        std::vector<std::wstring> args;
        bool listen;
        const wchar_t* host;
        DWORD port, attempts, idle;
        bool quit, verbose, summary;
    } cases[] = {
        {{L"-l", L"5000"}, true, L"", 5000, 1, INFINITE, false, false, false},
        {{L"localhost", L"80"}, false, L"localhost", 80, 1, INFINITE, false, false, false},
        {{L"-v", L"-s", L"-q", L"-a", L"3", L"-t", L"250", L"10.0.0.5", L"65535"}, false, L"10.0.0.5", 65535, 3, 250,
         true, true, true},
        {{L"-q", L"-l", L"1"}, true, L"", 1, 1, INFINITE, true, false, false},
    };
    for (const Case& c : cases) {
        // A new object for each row, so that options left out show their defaults and not the
        // values of the row before.
        KsncOptions o;
        std::wstring error;
        ASSERT_TRUE(ParseKsncOptions(c.args, &o, &error)) << std::string(error.begin(), error.end());
        EXPECT_EQ(o.listen, c.listen);
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.attempts, c.attempts);
        EXPECT_EQ(o.idleTimeoutMs, c.idle);
        // -q is checked through closeOnEof; the quiet member belongs to --quiet, a separate
        // option.
        EXPECT_EQ(o.closeOnEof, c.quit);
        EXPECT_EQ(o.verbose, c.verbose);
        EXPECT_EQ(o.summary, c.summary);
    }
}

TEST(KsncOptions, RefusedCommandLines) {
    // Ports 0 and 65536 lie just outside the range whose ends, 1 and 65535, are accepted above.
    // Other rows have trailing characters, a missing value or argument, one argument too many, an
    // unknown option, or a path of 260 characters.
    const std::vector<std::vector<std::wstring>> bad = {
        {},
        {L"host"},
        {L"host", L"0"},
        {L"host", L"65536"},
        {L"host", L"12x"},
        {L"-l"},
        {L"-l", L"5000", L"extra"},
        {L"-a", L"many", L"h", L"1"},
        {L"-t"},
        {L"-z", L"h", L"1"},
        {L"a", L"b", L"c"},
        {L"--cert"},
        {L"--ca", std::wstring(260, L'x'), L"h", L"1"},
    };
    for (const auto& args : bad) {
        KsncOptions o;
        std::wstring error;
        EXPECT_FALSE(ParseKsncOptions(args, &o, &error)) << args.size();
        // A refusal must also say why: the error text may not stay empty.
        EXPECT_FALSE(error.empty());
    }
}

TEST(KsncOptions, TlsOptionsFillTheRecordFieldsAndSwitchTlsOn) {
    KsncOptions o;
    std::wstring error;
    // --tls is left out on purpose: the other TLS options have to switch it on by themselves.
    ASSERT_TRUE(ParseKsncOptions({L"--cert", L"c.pem", L"--key", L"k.pem", L"--chain", L"ch.pem", L"--ca", L"ca.pem",
                                  L"--crl", L"r.pem", L"--mutual", L"--check-host", L"--reverse", L"-l", L"443"},
                                 &o, &error));
    EXPECT_TRUE(o.tls);
    EXPECT_EQ(o.certFile, L"c.pem");
    EXPECT_EQ(o.keyFile, L"k.pem");
    EXPECT_EQ(o.chainFile, L"ch.pem");
    EXPECT_EQ(o.caFile, L"ca.pem");
    EXPECT_EQ(o.crlFile, L"r.pem");
    EXPECT_TRUE(o.mutualAuth);
    EXPECT_TRUE(o.checkHostName);
    EXPECT_TRUE(o.reverseRole);

    KsncOptions plain;
    ASSERT_TRUE(ParseKsncOptions({L"h", L"1"}, &plain, &error));
    EXPECT_FALSE(plain.tls);
    KsncOptions bare;
    // The reverse case: --tls alone is enough, with no file named.
    ASSERT_TRUE(ParseKsncOptions({L"--tls", L"h", L"1"}, &bare, &error));
    EXPECT_TRUE(bare.tls);
    EXPECT_TRUE(bare.caFile.empty());
}

TEST(KsncOptions, QuietTurnsTheProgressLineOff) {
    // Covers both modes, with --quiet ahead of the other arguments in one and after them in the
    // other.
    for (bool listen : {false, true}) {
        std::vector<std::wstring> args = listen ? std::vector<std::wstring>{L"--quiet", L"-l", L"9"}
                                                : std::vector<std::wstring>{L"host", L"9", L"--quiet"};
        KsncOptions o;
        std::wstring error;
        ASSERT_TRUE(ParseKsncOptions(args, &o, &error));
        EXPECT_TRUE(o.quiet);
        EXPECT_FALSE(o.closeOnEof) << "--quiet is not -q";
        args.erase(std::find(args.begin(), args.end(), L"--quiet"));
        // Parses into the same object, where quiet is still true from the first call. The check
        // below passes only if the parser resets what the command line no longer names.
        ASSERT_TRUE(ParseKsncOptions(args, &o, &error));
        EXPECT_FALSE(o.quiet);
    }
}

// The text names the session's pipe: nothing but a GUID text is taken.
TEST(KsncOptions, SessionTakesAGuidTextOnly) {
    const std::wstring g = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    KsncOptions o;
    std::wstring error;
    ASSERT_TRUE(ParseKsncOptions({L"--session", g, L"5000"}, &o, &error)) << std::string(error.begin(), error.end());
    EXPECT_EQ(o.session, g);
    for (const std::wstring& text : {std::wstring(L"..\\..\\C:\\some\\file.txt"), L"..\\" + g, std::wstring(L"\\\\host\\share"),
                                     L"{" + g + L"}", std::wstring(L"tunnel"), g + L"0"}) {
        KsncOptions refused;
        EXPECT_FALSE(ParseKsncOptions({L"--session", text, L"5000"}, &refused, &error)) << std::string(text.begin(), text.end());
    }
}

TEST(KsncOptions, TransitTakesASessionGuidAndAPortOnly) {
    KsncOptions o;
    std::wstring error;
    ASSERT_TRUE(ParseKsncOptions({L"-v", L"--transit", L"0F1E2D3C-4b5a-6978-8796-a5b4c3d2e1f0", L"7000"}, &o, &error));
    // The GUID is kept as typed, capitals included.
    EXPECT_EQ(o.transit, L"0F1E2D3C-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_EQ(o.port, 7000u);
    EXPECT_TRUE(o.verbose);
    const std::wstring g = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    // Each row breaks one rule: no port, a host as well, listening, a session, TLS, braces around
    // the GUID, a g among the hex digits, and a 0 where the first hyphen belongs.
    const std::vector<std::vector<std::wstring>> bad = {
        {L"--transit", g},
        {L"--transit", g, L"h", L"7000"},
        {L"--transit", g, L"-l", L"7000"},
        {L"--transit", g, L"--session", g, L"7000"},
        {L"--transit", g, L"--tls", L"7000"},
        {L"--transit", L"{" + g + L"}", L"7000"},
        {L"--transit", L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", L"7000"},
        {L"--transit", L"0f1e2d3c04b5a-6978-8796-a5b4c3d2e1f0", L"7000"},
    };
    for (const auto& args : bad) {
        KsncOptions refused;
        // Every row has a second element, the GUID, so args[1] exists.
        EXPECT_FALSE(ParseKsncOptions(args, &refused, &error)) << std::string(args[1].begin(), args[1].end());
    }
}

TEST(KsncOptions, HelpWinsOverEverythingElse) {
    const std::vector<std::vector<std::wstring>> asks = {
        {L"--help"}, {L"-h"}, {L"-l", L"5000", L"--help"}, {L"-z", L"-h"}, {L"host", L"1", L"-h"},
    };
    for (const auto& args : asks) {
        KsncOptions o;
        std::wstring error;
        EXPECT_TRUE(ParseKsncOptions(args, &o, &error)) << args.size();
        EXPECT_TRUE(o.help);
        EXPECT_FALSE(o.listen);
        EXPECT_EQ(o.port, 0u);
    }
    KsncOptions o;
    std::wstring error;
    ASSERT_TRUE(ParseKsncOptions({L"-l", L"5000"}, &o, &error));
    EXPECT_FALSE(o.help);
    EXPECT_NE(std::wstring(KsncUsage()).find(L"--help"), std::wstring::npos);
}
