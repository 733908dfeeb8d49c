// The service pipe's framing: a byte stream arrives in pieces of any size
// and is cut into frames through a stage of any capacity; the frames must
// be exactly those a plain reading of the whole stream finds, in order,
// however the pieces fall. Each frame is then checked as a message (Length
// never trusted past what arrived), and encoded again: the frames' encoding
// must be the stream's bytes.
//
// Input: stage capacity selector (1 byte), read-size seed (1 byte), largest
// read (1 byte), then the stream.
#include "FuzzInput.h"
#include "pipe/PipeFraming.h"

#include <vector>

namespace {

struct Span {
    size_t offset;  // of the message in the stream
    DWORD length;
};

// The frames of the whole stream read in one go; a frame cut off by the end is not one.
std::vector<Span> PlainFrames(const uint8_t* s, size_t n, size_t* consumed) {
    std::vector<Span> frames;
    size_t i = 0;
    while (n - i >= 4) {
        const DWORD length = wire::ReadDword(s, i);
        if (length > n - i - 4) break;
        frames.push_back(Span{i + 4, length});
        i += 4 + length;
    }
    *consumed = i;
    return frames;
}

// What the pipe client does with one message before it trusts its Length.
void CheckAsMessage(const uint8_t* message, DWORD length) {
    Exact<uint8_t> copy(length, message);
    PipeMessageHeader header;
    if (!pipewire::CheckMessage(copy.get(), length, &header)) return;
    FUZZ_CHECK(header.Length >= pipewire::kMinMessageSize && header.Length <= length);
    // The client keeps Length bytes of it.
    Exact<uint8_t> kept(header.Length, copy.get());
    FUZZ_CHECK(std::memcmp(kept.get(), message, header.Length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t capacitySelector = in.Byte();
    Steps reads(in.Byte());
    const uint32_t largestRead = 1 + in.Byte() * 4u;
    size_t n = 0;
    const uint8_t* stream = in.Rest(&n);

    // The library's stage is 64 KiB; small ones make every frame of any
    // size cross a stage boundary or outgrow the stage.
    const DWORD capacity = capacitySelector == 0xFF ? 64 * 1024 : 4 + (capacitySelector & 0x7F);
    Exact<BYTE> stage(capacity);
    pipewire::FrameReader reader(stage.get(), capacity);

    size_t consumedPlain = 0;
    const std::vector<Span> expected = PlainFrames(stream, n, &consumedPlain);
    size_t fed = 0;  // stream bytes handed to the reader (or read past it)
    size_t got = 0;  // frames cut so far
    for (;;) {
        const pipewire::FrameReader::Result r = reader.Next();
        if (r.step == pipewire::FrameReader::kNeedBytes) {
            if (fed == n) break;  // the stream ends inside a frame (or between frames)
            DWORD room = 0;
            BYTE* space = reader.Space(&room);
            FUZZ_CHECK(room > 0);  // a reader that asks for bytes must have room for them
            FUZZ_CHECK(space >= stage.get() && space + room <= stage.get() + capacity);
            DWORD piece = reads.Next(largestRead);
            if (piece > room) piece = room;
            if (piece > n - fed) piece = static_cast<DWORD>(n - fed);
            std::memcpy(space, stream + fed, piece);
            reader.Commit(piece);
            fed += piece;
            continue;
        }
        if (r.step == pipewire::FrameReader::kOversize && got == expected.size()) {
            // A frame longer than the stage that the stream's end cuts off:
            // the channel would go on reading the pipe for it.
            FUZZ_CHECK(r.length > capacity);
            break;
        }
        FUZZ_CHECK(got < expected.size());
        const Span& want = expected[got];
        FUZZ_CHECK(r.length == want.length);
        if (r.step == pipewire::FrameReader::kFrame) {
            FUZZ_CHECK(r.length <= capacity);
            if (r.length) {
                FUZZ_CHECK(r.message >= stage.get() && r.message + r.length <= stage.get() + capacity);
                FUZZ_CHECK(std::memcmp(r.message, stream + want.offset, r.length) == 0);
                CheckAsMessage(r.message, r.length);
            }
        } else {
            FUZZ_CHECK(r.step == pipewire::FrameReader::kOversize);
            FUZZ_CHECK(r.length > capacity);
            // As the channel does: the staged part, then the rest straight from the pipe.
            Exact<BYTE> whole(r.length);
            const DWORD staged = reader.TakeStaged(whole.get(), r.length);
            FUZZ_CHECK(staged <= r.length);
            const size_t rest = r.length - staged;
            FUZZ_CHECK(rest <= n - fed);  // expected says the frame is whole in the stream
            std::memcpy(whole.get() + staged, stream + fed, rest);
            fed += rest;
            FUZZ_CHECK(std::memcmp(whole.get(), stream + want.offset, r.length) == 0);
            CheckAsMessage(whole.get(), r.length);
        }
        ++got;
    }
    FUZZ_CHECK(got == expected.size());

    // Encoding the frames again gives the bytes they came from.
    size_t at = 0;
    for (const Span& f : expected) {
        Exact<BYTE> frame(4 + f.length);
        FUZZ_CHECK(pipewire::EncodeFrame(frame.get(), static_cast<DWORD>(frame.size()) - 1, stream + f.offset,
                                         f.length) == 0);
        FUZZ_CHECK(pipewire::EncodeFrame(frame.get(), static_cast<DWORD>(frame.size()), stream + f.offset, f.length) ==
                   4 + f.length);
        FUZZ_CHECK(std::memcmp(frame.get(), stream + at, frame.size()) == 0);
        at += frame.size();
    }
    FUZZ_CHECK(at == consumedPlain);
    return 0;
}
