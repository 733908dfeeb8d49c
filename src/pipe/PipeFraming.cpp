#include "pipe/PipeFraming.h"

#include <cstring>

namespace pipewire {

DWORD EncodeFrame(void* out, DWORD room, const void* message, DWORD size) {
    // Subtracts instead of adding, so a huge size cannot wrap: 4 + 0xFFFFFFFE would come out as 2
    // and pass.
    if (room < kFrameLengthSize || room - kFrameLengthSize < size) return 0;
    BYTE* p = static_cast<BYTE*>(out);
    WriteDword(p, 0, size);
    if (size) memcpy(p + kFrameLengthSize, message, size);
    return kFrameLengthSize + size;
}

bool CheckMessage(const void* msg, DWORD received, PipeMessageHeader* header) {
    *header = PipeMessageHeader();
    if (msg == nullptr || received < kMinMessageSize) return false;
    header->Length = ReadDword(msg, 0);
    header->RequestId = ReadDword(msg, 4);
    header->Status = ReadDword(msg, 8);
    // Length is the sender's word; it may never reach past what arrived.
    return header->Length >= kMinMessageSize && header->Length <= received;
}

}  // namespace pipewire
