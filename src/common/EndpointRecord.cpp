#include "common/EndpointRecord.h"

#include "common/GuidText.h"

#include <cstring>

namespace endpoint {

namespace {

// Units of text before its terminator, at most max.
size_t Units(const WCHAR* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != 0) ++n;
    return n;
}

void Start(BYTE* record, INT type, DWORD port) {
    memset(record, 0, kRecordSize);
    wire::WriteDword(record, kTypeOffset, static_cast<DWORD>(type));
    wire::WriteDword(record, kPortOffset, port);
}

// At most kAddressUnits - 1 units of text, then the zero the record already holds.
void PutAddress(BYTE* record, const WCHAR* text) {
    memcpy(record + kAddressOffset, text, Units(text, kAddressUnits - 1) * sizeof(WCHAR));
}

}  // namespace

bool Acceptable(INT type, const WCHAR* text) {
    if (text == nullptr || type < kTypeTunnel || type > kTypeTcp2) return false;
    return type != kTypeTunnel || guidtext::IsText(text, kAddressUnits);
}

void FillTunnel(BYTE* record, const WCHAR* text, DWORD port) {
    Start(record, kTypeTunnel, port);
    PutAddress(record, text);
    GUID guid;
    if (guidtext::Parse(text, kAddressUnits, &guid)) memcpy(record + kGuidOffset, &guid, sizeof(guid));
}

void FillHost(BYTE* record, INT type, const WCHAR* resolved, DWORD port) {
    Start(record, type, port);
    PutAddress(record, resolved);
}

}  // namespace endpoint
