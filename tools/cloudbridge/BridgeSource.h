// What the source bytes of a PROXYAPI_S3_DATA mean to this stand-in bridge:
// a file in the bridge's data folder ("s3" beside mvksaws.dll) and where in
// it the block starts; the block's length is the notification's dwLength.
//
//   offset 0  u32  n, the length of the file name in bytes (1..64)
//   offset 4  n    the name: letters, digits, '.', '-', '_' (no path)
//   then      u64  the byte offset of the block in the file
//
// The service side (sessionsvc, the tests) builds it with MakeBridgeSource.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace bridgesource {

const uint32_t kMaxName = 64;

inline bool ValidName(const char* name, uint32_t n) {
    if (n == 0 || n > kMaxName) return false;
    if ((n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

inline std::string MakeBridgeSource(const std::string& name, uint64_t offset) {
    uint32_t n = static_cast<uint32_t>(name.size());
    std::string s(reinterpret_cast<const char*>(&n), 4);
    s += name;
    s.append(reinterpret_cast<const char*>(&offset), 8);
    return s;
}

}  // namespace bridgesource
