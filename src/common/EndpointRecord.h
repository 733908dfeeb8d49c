// The endpoint record as KsResolveAddressW fills it, as pure code (no
// system calls, no allocation): which (type, text) it takes, and the bytes
// of the 1048-byte record for a session GUID text or a resolved host text.
// Resolving a host name is the export's own (it asks the system).
#pragma once

#include "common/Portable.h"

namespace endpoint {

// Record layout (ProtocolParameter in mvksapi.h; api/ResolveAddress.cpp checks it).
const size_t kRecordSize = 1048;
const size_t kTypeOffset = 0;
const size_t kAddressOffset = 4;
const size_t kAddressUnits = 260;  // terminating zero included
const size_t kPortOffset = 524;
const size_t kGuidOffset = 528;
const size_t kReservedOffset = 544;

const INT kTypeTunnel = 1;
const INT kTypeTcp = 2;
const INT kTypeTcp2 = 3;  // treated exactly as 2

// Whether the export takes text for type at all: types 1 to 3 and a text;
// a type-1 text is a session's GUID text (it becomes the name of the
// session's pipe: anything else, "..\" for one, could name another file).
bool Acceptable(INT type, const WCHAR* text);

// The whole record for a type-1 text that Acceptable took: the text, the
// port, and the text read as a GUID.
void FillTunnel(BYTE* record, const WCHAR* text, DWORD port);

// The whole record for type 2 or 3 and the dotted text of the address the
// host name resolved to (at most kAddressUnits - 1 units of it are kept).
void FillHost(BYTE* record, INT type, const WCHAR* resolved, DWORD port);

}  // namespace endpoint
