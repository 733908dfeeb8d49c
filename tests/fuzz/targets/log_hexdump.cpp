// The hexadecimal dump of LogData: into a room of any size, either the
// whole dump (each byte as " %.2x", as printf makes it) or nothing at all;
// never a unit past the room.
//
// Input: room (2 bytes, from 0 to a few units past the dump's size), then the bytes.
#include "FuzzInput.h"
#include "logging/LineFormat.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint16_t roomSeed = in.Word();
    size_t n = 0;
    const uint8_t* bytes = in.Rest(&n);
    const DWORD count = static_cast<DWORD>(n);
    const size_t units = static_cast<size_t>(hexdump::Units(count));
    FUZZ_CHECK(units == 3 * n);
    // Mostly around the exact size, where a check that is off by one shows.
    size_t room;
    if (roomSeed & 0x8000) {
        room = roomSeed % (units + 4);
    } else {
        const size_t delta = roomSeed % 7;  // from 3 units short to 3 to spare
        room = units + delta >= 3 ? units + delta - 3 : 0;
    }
    Exact<WCHAR> out(room);
    for (size_t i = 0; i < room; ++i) out.get()[i] = u'#';
    const size_t written = hexdump::Append(out.get(), room, bytes, count);
    if (room < units) {
        FUZZ_CHECK(written == 0);
        for (size_t i = 0; i < room; ++i) FUZZ_CHECK(out.get()[i] == u'#');
        return 0;
    }
    FUZZ_CHECK(written == units);
    std::u16string want;
    for (size_t i = 0; i < n; ++i) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), " %.2x", bytes[i]);
        for (int k = 0; k < 3; ++k) want.push_back(static_cast<char16_t>(buf[k]));
    }
    FUZZ_CHECK(std::u16string(out.get(), written) == want);
    for (size_t i = written; i < room; ++i) FUZZ_CHECK(out.get()[i] == u'#');
    return 0;
}
