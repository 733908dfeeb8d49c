// The service pipe's framing as the channel's reader runs it: a byte stream
// arrives in pieces of any size, is read straight into the receive queue's
// segments (of any size, so every frame crosses a segment's end or outgrows
// it) and cut into frames there, while the owner takes queued messages in
// pieces of its own between reads, or takes one out held (kept where it
// was read until let go, some of them past the queue's end). Every message must come out exactly as a
// plain reading of the whole stream finds it, in order, however the reads
// and takes fall: a byte of a queued message is never written over before
// it is taken. Each message is then checked as one (Length never trusted
// past what arrived), and the frames encode back to the stream's bytes.
//
// Input: segment size selector (1 byte), read-and-take seed (1 byte),
// largest read (1 byte), then the stream.
#include "FuzzInput.h"
#include "pipe/PipeFraming.h"
#include "pipe/ReceiveQueue.h"

#include <deque>
#include <utility>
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
    Exact<uint8_t> kept(header.Length, copy.get());
    FUZZ_CHECK(std::memcmp(kept.get(), message, header.Length) == 0);
}

// The owner's side: takes queued messages, in pieces, and checks each
// against the plain reading. Zero-length frames are never queued.
class Taker {
public:
    Taker(CReceiveQueue& queue, const uint8_t* stream, const std::vector<Span>& expected)
        : m_queue(queue), m_stream(stream) {
        for (const Span& s : expected)
            if (s.length) m_want.push_back(s);
    }

    // Takes up to n bytes of the front message (0: the whole queue).
    void Take(DWORD n) {
        while (!m_queue.IsEmpty()) {
            DWORD length = 0, taken = 0;
            const BYTE* front = m_queue.Front(&length, &taken);
            FUZZ_CHECK(front != nullptr && m_next < m_want.size());
            const Span& want = m_want[m_next];
            FUZZ_CHECK(length == want.length && taken < length);
            FUZZ_CHECK(m_queue.FrontSize() == length - taken);
            DWORD piece = length - taken;
            if (n && piece > n) piece = n;
            FUZZ_CHECK(std::memcmp(front + taken, m_stream + want.offset + taken, piece) == 0);
            if (taken + piece == length) {
                CheckAsMessage(front, length);
                ++m_next;
            }
            m_queue.Consume(piece);
            if (n) return;
        }
    }

    // Takes what is left of the front message out held.
    void TakeHeld() {
        if (m_queue.IsEmpty()) return;
        DWORD length = 0, taken = 0;
        m_queue.Front(&length, &taken);
        FUZZ_CHECK(m_next < m_want.size());
        const Span& want = m_want[m_next];
        Held h;
        FUZZ_CHECK(m_queue.PopFrontHeld(&h.message));
        FUZZ_CHECK(h.message.size() == length - taken && h.message.SegmentBytes() > 0);
        h.offset = want.offset + taken;
        Check(h);
        ++m_next;
        m_held.push_back(std::move(h));
    }
    // Lets the oldest held message go (all but keep of them with keep given),
    // checking it still holds its bytes.
    void LetGo(size_t keep = 0) {
        while (m_held.size() > keep) {
            Check(m_held.front());
            m_held.pop_front();
            if (keep == 0) return;
        }
    }
    // Hands the held messages over, to outlive the queue.
    std::deque<std::pair<CHeldMessage, size_t>> TakeAllHeld() {
        std::deque<std::pair<CHeldMessage, size_t>> out;
        for (Held& h : m_held) out.emplace_back(std::move(h.message), h.offset);
        m_held.clear();
        return out;
    }

    size_t Taken() const { return m_next; }
    size_t Wanted() const { return m_want.size(); }

private:
    struct Held {
        CHeldMessage message;
        size_t offset = 0;  // of its first byte in the stream
    };
    void Check(const Held& h) const {
        FUZZ_CHECK(h.message.size() == 0 || std::memcmp(h.message.data(), m_stream + h.offset, h.message.size()) == 0);
    }

    CReceiveQueue& m_queue;
    const uint8_t* m_stream;
    std::deque<Held> m_held;
    std::vector<Span> m_want;
    size_t m_next = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t segmentSelector = in.Byte();
    const uint8_t seed = in.Byte();
    Steps reads(seed);
    Steps takes(seed ^ 0x5A);
    const uint32_t largestRead = 1 + in.Byte() * 4u;
    size_t n = 0;
    const uint8_t* stream = in.Rest(&n);

    // The library's segments are 256 KiB with 64 KiB reads; small ones make
    // every frame cross a segment's end or need a segment of its own.
    const bool real = segmentSelector == 0xFF;
    const DWORD segmentSize = real ? CReceiveQueue::kSegmentSize : 8 + (segmentSelector & 0x3F);
    const DWORD minRoom = real ? CReceiveQueue::kMinReadRoom : 1 + (segmentSelector >> 6) * 3;
    size_t consumedPlain = 0;
    const std::vector<Span> expected = PlainFrames(stream, n, &consumedPlain);
    std::deque<std::pair<CHeldMessage, size_t>> survivors;
    {
        CReceiveQueue queue(segmentSize, minRoom);
        Taker taker(queue, stream, expected);
        size_t fed = 0;  // stream bytes handed to the queue
        size_t cut = 0;  // frames cut so far
        for (;;) {
            const CReceiveQueue::Frame f = queue.Next();
            if (f.step == CReceiveQueue::kNeedBytes) {
                if (fed == n) break;  // the stream ends inside a frame (or between frames)
                DWORD room = 0;
                BYTE* space = queue.Space(&room);
                FUZZ_CHECK(space != nullptr && room > 0);
                DWORD piece = reads.Next(largestRead);
                if (piece > room) piece = room;
                if (piece > n - fed) piece = static_cast<DWORD>(n - fed);
                std::memcpy(space, stream + fed, piece);  // ASan: never past the segment
                queue.Commit(piece);
                fed += piece;
                continue;
            }
            if (f.step == CReceiveQueue::kOversize && cut == expected.size()) {
                // A frame the stream's end cuts off: the reader would go on reading the pipe.
                FUZZ_CHECK(f.length > segmentSize - pipewire::kFrameLengthSize);
                break;
            }
            FUZZ_CHECK(cut < expected.size());
            FUZZ_CHECK(f.length == expected[cut].length);
            if (f.step == CReceiveQueue::kOversize) {
                FUZZ_CHECK(f.length > segmentSize - pipewire::kFrameLengthSize);
                // As the channel does: the staged part, then the rest straight from the pipe.
                DWORD have = 0;
                BYTE* into = queue.TakeOversize(&have);
                FUZZ_CHECK(into != nullptr && have <= f.length);
                const size_t rest = f.length - have;
                FUZZ_CHECK(rest <= n - fed);  // expected says the frame is whole in the stream
                std::memcpy(into + have, stream + fed, rest);
                fed += rest;
                queue.Push(queue.OversizeFrame());
                queue.DropOversize();
            } else {
                FUZZ_CHECK(f.step == CReceiveQueue::kFrame);
                queue.Push(f);
            }
            ++cut;
            // The owner takes some, all or nothing before the reader reads on.
            const uint32_t step = takes.Next(8);
            if (step <= 3) taker.Take(takes.Next(largestRead));
            else if (step == 4) taker.Take(0);
            else if (step == 5) taker.TakeHeld();
            else if (step == 6) taker.LetGo();
        }
        FUZZ_CHECK(cut == expected.size());
        taker.Take(0);
        FUZZ_CHECK(taker.Taken() == taker.Wanted());
        FUZZ_CHECK(queue.IsEmpty() && queue.FrontSize() == 0);
        // Two held messages outlive the queue; each keeps at most one segment.
        taker.LetGo(2);
        survivors = taker.TakeAllHeld();
        // Only the reader's segment, the spares, the last oversize one and the survivors' may stay.
        FUZZ_CHECK(queue.LiveSegments() <=
                   static_cast<LONG>(1 + CReceiveQueue::kMaxSpareSegments + 1 + survivors.size()));
    }
    for (auto& held : survivors)
        FUZZ_CHECK(std::memcmp(held.first.data(), stream + held.second, held.first.size()) == 0);
    survivors.clear();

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
