// The host names beside the endpoint records KsResolveAddressW allocated.
#include "api/DialledNames.h"

#include "common/Locks.h"

#include <cstring>
#include <map>
#include <new>

namespace dialled_names {

namespace {

struct Entry {
    INT type = 0;
    WCHAR address[260] = {};  // the record's text as filled
    std::string name;         // UTF-8
};

// Never destroyed: records outlive KsCleanUp, and a host may free one while
// the process ends.
struct Names {
    CriticalSection lock;
    std::map<const ProtocolParameter*, Entry> entries;
};

Names& TheNames() {
    static Names* names = new Names;
    return *names;
}

std::string ToUtf8(const wchar_t* text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes) - 1);
    // "host.example." is the same host written absolutely.
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

}  // namespace

bool Remember(const ProtocolParameter* record, const wchar_t* name) {
    try {
        Entry e;
        e.type = record->iTypeProtocol;
        memcpy(e.address, record->szAddress, sizeof(e.address));
        e.name = ToUtf8(name);
        Names& n = TheNames();
        CsGuard lock(n.lock);
        n.entries[record] = std::move(e);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::string Find(const ProtocolParameter* record) {
    if (record == nullptr) return std::string();
    Names& n = TheNames();
    CsGuard lock(n.lock);
    auto it = n.entries.find(record);
    if (it == n.entries.end()) return std::string();
    const Entry& e = it->second;
    if (e.type != record->iTypeProtocol || memcmp(e.address, record->szAddress, sizeof(e.address)) != 0)
        return std::string();
    return e.name;
}

void Forget(const ProtocolParameter* record) {
    if (record == nullptr) return;
    Names& n = TheNames();
    CsGuard lock(n.lock);
    n.entries.erase(record);
}

}  // namespace dialled_names
