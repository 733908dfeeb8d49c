// The host names endpoint records were resolved from. The record's layout
// is fixed and keeps only the dotted address, so the name is kept beside
// it, from KsResolveAddressW until KsFreeProtocolParameter: a connection
// made from such a record knows the name it was dialled by (for TLS). A
// record the host filled itself, or one whose address or type the host
// changed since, counts as dialled by address.
#pragma once

#include "mvksapi.h"

#include <string>

namespace dialled_names {

// Keeps name (as the caller gave it) for a record the library just filled;
// false when there is no memory for it.
bool Remember(const ProtocolParameter* record, const wchar_t* name);
// The name as UTF-8, without a trailing dot; empty when there is none.
std::string Find(const ProtocolParameter* record);
void Forget(const ProtocolParameter* record);

}  // namespace dialled_names
