// The texts of KsResolveAddressW. A GUID text is read exactly when it is
// 36 units of hexadecimal digits with dashes at 8, 13, 18 and 23 (as
// UuidFromStringW reads it), never past the bound it is given, and formats
// back to the same text in lower case. A record is filled only for a type
// and text the export takes (a tunnel's only when it is a GUID text); it
// then holds the type, the port, the tunnel text whole (or the host's
// resolved text, at most 259 units) with its terminator, the tunnel text's
// GUID and zeros everywhere else.
//
// Input: type (1 signed byte), port (4 bytes), then the text as UTF-16LE units.
#include "FuzzInput.h"
#include "common/EndpointRecord.h"
#include "common/GuidText.h"

#include <vector>

namespace {

bool LooksLikeGuid(const std::vector<WCHAR>& t) {
    if (t.size() != guidtext::kTextUnits) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const WCHAR c = t[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

WCHAR Lower(WCHAR c) { return c >= 'A' && c <= 'F' ? static_cast<WCHAR>(c - 'A' + 'a') : c; }

// units: the text (no zero unit in it).
void GuidTexts(const std::vector<WCHAR>& units) {
    // Terminated, in a block of exactly its units and the zero.
    Exact<WCHAR> text(units.size() + 1);
    if (!units.empty()) std::memcpy(text.get(), units.data(), units.size() * sizeof(WCHAR));
    text.get()[units.size()] = 0;
    GUID g = {};
    const bool parsed = guidtext::Parse(text.get(), units.size() + 1, &g);
    FUZZ_CHECK(parsed == LooksLikeGuid(units));
    FUZZ_CHECK(guidtext::IsText(text.get(), units.size() + 1) == parsed);
    FUZZ_CHECK(!guidtext::IsText(nullptr, units.size() + 1));
    // Without its terminator inside the bound, a text is no GUID (and is not read past the bound).
    Exact<WCHAR> unterminated(units.size(), units.data());
    GUID h = {};
    FUZZ_CHECK(!guidtext::Parse(unterminated.get(), units.size(), &h));
    FUZZ_CHECK(guidtext::Parse(nullptr, 0, &h));
    for (size_t i = 0; i < sizeof(GUID); ++i) FUZZ_CHECK(reinterpret_cast<const BYTE*>(&h)[i] == 0);
    if (!parsed) return;
    Exact<WCHAR> back(guidtext::kTextUnits + 1);
    guidtext::Format(g, back.get());
    FUZZ_CHECK(back.get()[guidtext::kTextUnits] == 0);
    for (size_t i = 0; i < guidtext::kTextUnits; ++i) FUZZ_CHECK(back.get()[i] == Lower(units[i]));
    GUID again = {};
    FUZZ_CHECK(guidtext::Parse(back.get(), guidtext::kTextUnits + 1, &again));
    FUZZ_CHECK(std::memcmp(&again, &g, sizeof(GUID)) == 0);
}

// units: the text (no zero unit in it).
void Record(INT type, DWORD port, const std::vector<WCHAR>& units) {
    Exact<WCHAR> text(units.size() + 1);
    if (!units.empty()) std::memcpy(text.get(), units.data(), units.size() * sizeof(WCHAR));
    text.get()[units.size()] = 0;
    const bool taken = endpoint::Acceptable(type, text.get());
    const bool known = type >= endpoint::kTypeTunnel && type <= endpoint::kTypeTcp2;
    FUZZ_CHECK(taken == (known && (type != endpoint::kTypeTunnel || LooksLikeGuid(units))));
    FUZZ_CHECK(!endpoint::Acceptable(type, nullptr));
    if (!taken) return;

    Exact<BYTE> record(endpoint::kRecordSize);
    std::memset(record.get(), 0xA5, endpoint::kRecordSize);
    size_t kept = units.size();
    if (type == endpoint::kTypeTunnel) {
        endpoint::FillTunnel(record.get(), text.get(), port);
    } else {
        endpoint::FillHost(record.get(), type, text.get(), port);
        if (kept > endpoint::kAddressUnits - 1) kept = endpoint::kAddressUnits - 1;
    }
    const BYTE* r = record.get();
    FUZZ_CHECK(static_cast<INT>(wire::ReadDword(r, endpoint::kTypeOffset)) == type);
    FUZZ_CHECK(wire::ReadDword(r, endpoint::kPortOffset) == port);
    // The text, then zeros to the end of the field.
    const BYTE* address = r + endpoint::kAddressOffset;
    if (kept) FUZZ_CHECK(std::memcmp(address, units.data(), kept * sizeof(WCHAR)) == 0);
    for (size_t i = kept * sizeof(WCHAR); i < endpoint::kAddressUnits * sizeof(WCHAR); ++i) FUZZ_CHECK(address[i] == 0);
    GUID want = {};
    if (type == endpoint::kTypeTunnel) guidtext::Parse(text.get(), units.size() + 1, &want);
    FUZZ_CHECK(std::memcmp(r + endpoint::kGuidOffset, &want, sizeof(GUID)) == 0);
    for (size_t i = endpoint::kReservedOffset; i < endpoint::kRecordSize; ++i) FUZZ_CHECK(r[i] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const INT type = static_cast<int8_t>(in.Byte());
    const DWORD port = in.Dword();
    size_t n = 0;
    const uint8_t* rest = in.Rest(&n);
    // The text ends at its first zero unit, as the caller's text does.
    std::vector<WCHAR> units;
    for (size_t i = 0; i + 1 < n; i += 2) {
        const WCHAR c = static_cast<WCHAR>(rest[i] | rest[i + 1] << 8);
        if (c == 0) break;
        units.push_back(c);
    }
    GuidTexts(units);
    Record(type, port, units);
    return 0;
}
