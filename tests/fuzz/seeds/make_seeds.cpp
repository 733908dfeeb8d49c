// Writes the seed corpus of every fuzz target: the frames and messages the
// tests build (the stand-in service's session events, replies and tunnel
// messages, the library's own requests and data messages), the endpoint
// texts and log lines the tests check, each in its target's input format
// (tests/fuzz/README.md). Run by scripts/fuzz --seeds under Wine:
//     make_fuzz_seeds <corpus folder>
// Each seed goes to <corpus folder>/<target>/seed-<name>.
#include "SessionService.h"
#include "helpers/SessionPipeFixture.h"
#include "pipe/PipeFraming.h"
#include "sessions/SessionCodec.h"
#include "tunnels/TunnelMessages.h"
#include "tunnels/TunnelRecvEntry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Set once by main before the first Write, which builds each path from it.
std::string g_root;
int g_written = 0;

// Both folders are requested on each call and the results ignored, since an existing folder is the
// usual case; a folder that really could not be made shows up as a failed fopen. CreateDirectoryA
// makes one level only, so the parent of the corpus folder must exist. A seed of the same name is
// overwritten, and a failure ends the whole run with exit code 1.
void Write(const char* target, const std::string& name, const Bytes& bytes) {
    const std::string folder = g_root + "/" + target;
    CreateDirectoryA(g_root.c_str(), nullptr);
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string path = folder + "/seed-" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fclose(f);
    ++g_written;
}

void Put8(Bytes* b, BYTE v) { b->push_back(v); }
// Low byte first, whatever the caller's value: 0x1234 goes out as 34 12. FuzzInput::Word reads the
// bytes back in the same order, and Put32 and Put64 build on this.
void Put16(Bytes* b, WORD v) {
    Put8(b, static_cast<BYTE>(v));
    Put8(b, static_cast<BYTE>(v >> 8));
}
void Put32(Bytes* b, DWORD v) {
    Put16(b, static_cast<WORD>(v));
    Put16(b, static_cast<WORD>(v >> 16));
}
// The source must not lie inside *b, because the insert may move the vector's storage. With n 0
// the range is empty and nothing is added.
void Append(Bytes* b, const void* p, size_t n) {
    const BYTE* bytes = static_cast<const BYTE*>(p);
    b->insert(b->end(), bytes, bytes + n);
}
// Writes neither a length nor a closing zero. A text therefore has to be the last field of its
// input, or have its size written ahead of it.
void AppendText(Bytes* b, const std::wstring& text) {
    for (wchar_t c : text) Put16(b, static_cast<WORD>(c));
}

// Works on a copy, so a caller can change its header and build another message from it. Length is
// set from kHeaderSize while sizeof(m) bytes are appended, so the stated length is right only as
// long as the two are equal.
Bytes Message(const TunnelMessage& header, const void* body = nullptr, DWORD size = 0) {
    TunnelMessage m = header;
    m.Length = tunnelwire::kHeaderSize + size;
    Bytes b;
    Append(&b, &m, sizeof(m));
    if (size) Append(&b, body, size);
    return b;
}

Bytes FromVector(const std::vector<BYTE>& v) { return Bytes(v.begin(), v.end()); }

struct Named {
    std::string name;
    Bytes bytes;
};

// The session service's messages, as the stand-in builds them for the tests.
std::vector<Named> SessionMessages() {
    CSessionService service(L"fuzz-seeds-unused");
    std::vector<Named> out;
    const ServiceSession s0 = sessiontest::MakeSession(0);
    const ServiceSession s1 = sessiontest::MakeSession(1, true);
    out.push_back({"connect", FromVector(CSessionService::EventMessage(USER_CONNECT, s0.payload))});
    out.push_back({"connect-rdp", FromVector(CSessionService::EventMessage(USER_CONNECT_RDP, s1.payload))});
    out.push_back({"disconnect", FromVector(CSessionService::EventMessage(USER_DISCONNECT, s0.payload))});
    out.push_back({"disconnect-rdp", FromVector(CSessionService::EventMessage(USER_DISCONNECT_RDP, s1.payload))});
    out.push_back({"end-of-list", FromVector(CSessionService::EndOfListMessage())});
    // The three enumeration replies come from one service and are taken between the AddSession
    // calls, so moving a call changes what the later seeds hold.
    out.push_back({"enum-none", FromVector(service.EnumerationReply(7))});
    service.AddSession(s0, false);
    out.push_back({"enum-one", FromVector(service.EnumerationReply(8))});
    service.AddSession(s1, false);
    service.AddSession(sessiontest::MakeSession(2), false);
    out.push_back({"enum-three", FromVector(service.EnumerationReply(9))});
    BYTE request[sessionwire::kMessageSize];
    sessionwire::EncodeTokenRequest(request, 1234, 5678, 999);  // a session the service does not know
    out.push_back({"token-refused", FromVector(service.TokenReply(10, request, sizeof(request)))});
    // The notice a client makes for itself when it cannot reach its service.
    PipeMessageHeader notice = {};
    notice.Length = pipewire::kFailureNoticeSize;
    notice.Status = ERROR_NOT_CONNECTED;
    Bytes n;
    // Length and the copy use the same constant, so the notice states its own size. The constant
    // must not exceed sizeof(PipeMessageHeader), or the copy would read past notice.
    Append(&n, &notice, pipewire::kFailureNoticeSize);
    out.push_back({"failure-notice", n});
    return out;
}

// Tunnel messages both ways, as the library and the stand-in build them.
std::vector<Named> TunnelMessages() {
    using namespace tunnelwire;
    std::vector<Named> out;
    out.push_back({"listen", Message(MakeHeader(PROXYAPI_LISTEN, 3389, 0, 0))});
    out.push_back({"listen-transit", Message(MakeHeader(PROXYAPI_LISTEN, 3389 | kTransitPortFlag, 0, 0))});
    TunnelMessage reply = MakeHeader(PROXYAPI_LISTEN, 3389, 0, 0);
    reply.RequestId = 3;
    out.push_back({"listen-reply", Message(reply)});
    out.push_back({"open", Message(MakeHeader(PROXYAPI_OPEN, 80, 0, 1))});
    // Used for two seeds: Message has already copied the header when dwStatus is changed, so the
    // first seed keeps the status MakeHeader gave it.
    TunnelMessage opened = MakeHeader(PROXYAPI_OPEN, 80, 17, 1);
    out.push_back({"open-notice", Message(opened)});
    opened.dwStatus = kOpenFailed;
    out.push_back({"open-failed", Message(opened)});
    out.push_back({"accepted", Message(MakeHeader(PROXYAPI_ACCEPTED, 3389, 18, 0))});
    TunnelMessage again = MakeHeader(PROXYAPI_ACCEPTED, 3389, 18, 0);
    again.dwStatus = kAcceptedAlreadyExists;
    out.push_back({"accepted-exists", Message(again)});
    out.push_back({"closed", Message(MakeHeader(PROXYAPI_CLOSED, 3389, 18, 0))});
    out.push_back({"unlisten", Message(MakeHeader(PROXYAPI_UNLISTEN, 3389, 0, 0))});
    Bytes data(100);
    // The product wraps at 256 (i = 37 gives 259, stored as 3). As 7 is odd, no value repeats
    // within the 100 bytes, so a shifted or lost byte changes the content.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
    // EncodeData is given the size of the whole message, so the buffer needs room for the header
    // and the payload before the call.
    Bytes sent(kHeaderSize + data.size());
    EncodeData(sent.data(), static_cast<DWORD>(sent.size()), 17, data.data(), static_cast<DWORD>(data.size()));
    out.push_back({"data", sent});
    Bytes empty(kHeaderSize);
    EncodeData(empty.data(), kHeaderSize, 17, nullptr, 0);
    out.push_back({"data-empty", empty});
    BYTE bandwidth[kBandwidthSize];
    EncodeBandwidth(bandwidth, 3389, 65536);
    out.push_back({"bandwidth", Bytes(bandwidth, bandwidth + sizeof(bandwidth))});
    Bytes s3;
    // The length of the source text that follows: "bucket/key" is 6 + 1 + 3 = 10 characters,
    // without its zero. Change the two together. The body is then 4 + 10 = 14 bytes.
    Put32(&s3, 10);
    const char source[] = "bucket/key";
    Append(&s3, source, sizeof(source) - 1);
    out.push_back({"s3-data", Message(MakeHeader(PROXYAPI_S3_DATA, 0, 17, 0), s3.data(), static_cast<DWORD>(s3.size()))});
    out.push_back({"s3-config", Message(MakeHeader(PROXYAPI_S3_CONFIG, 0, 17, 0))});
    return out;
}

// pipe_frame: stage selector, read seed, largest read, then frames.
void PipeFrames(const std::vector<Named>& session, const std::vector<Named>& tunnel) {
    Bytes stream;
    // Appends one framed message to stream, which the session and the tunnel run share. The frame
    // is 4 bytes longer than its message, so an empty message still yields 4 bytes.
    auto frame = [&stream](const Bytes& m) {
        Bytes f(4 + m.size());
        pipewire::EncodeFrame(f.data(), static_cast<DWORD>(f.size()), m.data(), static_cast<DWORD>(m.size()));
        Append(&stream, f.data(), f.size());
    };
    BYTE subscribe[sessionwire::kMessageSize];
    sessionwire::EncodeSubscribe(subscribe);
    frame(Bytes(subscribe, subscribe + sizeof(subscribe)));
    frame(Bytes());  // an empty frame, read and dropped
    for (const Named& m : session) frame(m.bytes);
    // A copy, because stream is cleared next and filled again with the tunnel frames. The configs
    // below point at the two copies, not at stream.
    const Bytes sessions = stream;
    stream.clear();
    for (const Named& m : tunnel) frame(m.bytes);
    const Bytes tunnels = stream;
    struct Config {
        const char* name;
        BYTE stage, seed, largest;
        const Bytes* frames;
    };
    const Config configs[] = {
        {"sessions-big-stage", 0xFF, 1, 0xFF, &sessions},
        {"sessions-small-stage", 0x40, 2, 0x10, &sessions},
        {"tunnels-big-stage", 0xFF, 3, 0xFF, &tunnels},
        {"tunnels-tiny-stage", 0x00, 4, 0x02, &tunnels},
    };
    for (const Config& c : configs) {
        // Braces make a vector of these three bytes, in the order the target reads them; the
        // frames follow directly.
        Bytes b = {c.stage, c.seed, c.largest};
        Append(&b, c.frames->data(), c.frames->size());
        Write("pipe_frame", c.name, b);
    }
}

// recv_entry: mode, read seed, largest read, then a data message (mode 0) or an entry (mode 1).
void RecvEntries(const std::vector<Named>& tunnel) {
    for (const Named& m : tunnel) {
        tunnelwire::Notice n;
        // Decode must come first: n.type is looked at only when decoding succeeded. Messages of
        // other types are skipped, as both modes are about data messages.
        if (!tunnelwire::Decode(m.bytes.data(), static_cast<DWORD>(m.bytes.size()), &n) || n.type != PROXYAPI_DATA)
            continue;
        Bytes b = {0, 5, 40};
        Append(&b, m.bytes.data(), m.bytes.size());
        Write("recv_entry", "message-" + m.name, b);
        // The entry is rebuilt from the decoded header and payload rather than from the raw
        // message, in a buffer of the size SizeFor asks for that payload.
        Bytes entry(recventry::SizeFor(n.dataSize));
        recventry::Build(entry.data(), static_cast<DWORD>(entry.size()), n.header, n.data, n.dataSize);
        Bytes e = {1, 6, 64};
        Append(&e, entry.data(), entry.size());
        Write("recv_entry", "entry-" + m.name, e);
    }
}

// endpoint_text: type, port, then the text as UTF-16LE.
void EndpointTexts() {
    struct Case {
        const char* name;
        signed char type;
        DWORD port;
        std::wstring text;
    };
    const Case cases[] = {
        {"guid", 1, 3389, L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
        {"guid-upper-case", 1, 3389, L"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
        {"guid-braces", 1, 1, L"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"},
        {"session-guid", 1, 70000, L"5e550000-1234-4000-8011-223344556600"},
        {"tunnel-word", 1, 1, L"tunnel"},
        {"longest-tunnel-text", 1, 1, std::wstring(259, L'g')},
        {"tunnel-text-too-long", 1, 1, std::wstring(260, L'a')},
        {"localhost", 2, 443, L"localhost"},
        {"loopback", 3, 443, L"127.0.0.1"},
        {"ipv4-literal", 2, 80, L"192.168.1.20"},
        {"type-0", 0, 1, L"localhost"},
        {"type-4", 4, 1, L"localhost"},
    };
    for (const Case& c : cases) {
        Bytes b;
        Put8(&b, static_cast<BYTE>(c.type));
        // Four bytes, so that a port too large for 16 bits survives: 70000 (0x11170) goes out as
        // 70 11 01 00.
        Put32(&b, c.port);
        // The text runs to the end of the input. "localhost" gives 1 + 4 + 18 = 23 bytes in all.
        AppendText(&b, c.text);
        Write("endpoint_text", c.name, b);
    }
}

// Eight words in SYSTEMTIME order, with the weekday between month and day and always 0 here. It is
// spelled WORD(0) because the braced list needs elements of one type; a plain 0 would not compile.
void PutClock(Bytes* b, WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms) {
    for (WORD v : {y, mo, WORD(0), d, h, mi, s, ms}) Put16(b, v);
}

// log_prefix: flags, local and UTC clock, ids, width, capacity, tag present, tag.
void LogPrefixes() {
    struct Case {
        const char* name;
        DWORD flags;
        const wchar_t* tag;
        WORD utcHour, utcDay;
        WORD width, capacity;
    };
    const Case cases[] = {
        {"all-fields-info", 0x804F, L"INFO", 11, 12, 60, 4096},
        {"tag-loglevel-5", 0x8000, L"LOGLEVEL:5 ", 11, 12, 0, 4096},
        {"date-only", 0x0001, nullptr, 11, 12, 20, 4096},
        {"no-fields", 0, L"INFO", 11, 12, 57, 4096},
        {"day-behind-utc", 0x0040, nullptr, 23, 11, 0, 4096},
        {"small-buffer", 0x804F, L"WARNING", 11, 12, 80, 24},
    };
    for (const Case& c : cases) {
        Bytes b;
        Put32(&b, c.flags);
        // The local time is the same in each case, 12 November 2019, 13:45:01.042. The UTC clock
        // differs from it in day and hour only: 11:45 on the 12th is 2 hours behind, 23:45 on the
        // 11th is 14 hours behind and falls on the previous date.
        PutClock(&b, 2019, 11, 12, 13, 45, 1, 42);
        PutClock(&b, 2019, 11, c.utcDay, c.utcHour, 45, 1, 42);
        Put32(&b, 4312);
        Put32(&b, 4316);
        Put16(&b, c.width);
        Put16(&b, c.capacity);
        // Tells a missing tag from an empty one, which would both add no units. The tag starts
        // after 49 fixed bytes.
        Put8(&b, c.tag ? 1 : 0);
        if (c.tag) AppendText(&b, c.tag);
        Write("log_prefix", c.name, b);
    }
}

// log_hexdump: room, then the bytes.
void HexDumps() {
    struct Case {
        const char* name;
        WORD room;
        Bytes bytes;
    };
    Bytes twenty(20);
    // Runs over the top of a byte: 0xF0 to 0xFF for the first 16, then 0x00 to 0x03.
    for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<BYTE>(0xF0 + i);
    const Case cases[] = {
        {"three-bytes", 3, {0x00, 0x7F, 0xFF}},
        {"hello", 3, {'H', 'e', 'l', 'l', 'o'}},
        {"twenty-bytes-short-room", 2, twenty},
        {"nothing", 3, {}},
    };
    for (const Case& c : cases) {
        Bytes b;
        Put16(&b, c.room);
        Append(&b, c.bytes.data(), c.bytes.size());
        Write("log_hexdump", c.name, b);
    }
}

// Low half first, as FuzzInput::Qword reads it. Negative counters arrive here cast to unsigned and
// keep their two's complement bits: -(1ll << 62) becomes 0xC000000000000000.
void Put64(Bytes* b, uint64_t v) {
    Put32(b, static_cast<DWORD>(v));
    Put32(b, static_cast<DWORD>(v >> 32));
}

// dump_lines: counter start, now, frequency, clock start, now, seconds,
// nanoseconds, local address, port, remote address, port, count, the data
// (also the texts of an entry line).
void DumpLines() {
    struct Case {
        const char* name;
        int64_t counterStart, counterNow, frequency;
        uint64_t clockStart, clockNow;
        Bytes data;
    };
    const int64_t tenMhz = 10000000;
    Bytes twenty = {0x00, 0x0A, 0x20, 0x41, 0xC3};  // a stop, a stop, a blank, A, a stop
    // Adds 15 bytes to the five above, 0x7B to 0x89, so the row crosses the end of printable ASCII
    // at 0x7E.
    for (BYTE b = 0x7B; twenty.size() < 20; ++b) twenty.push_back(b);
    // Read as units too: an odd first byte makes the first 40 the elapsed text, the rest passes the line's room.
    Bytes longLine(480);
    // Even bytes are letters and odd bytes 0, which makes 240 UTF-16LE units running A to Z over
    // and over: byte 0 is A, byte 2 is B, byte 52 is A again.
    for (size_t i = 0; i < longLine.size(); ++i) longLine[i] = i % 2 ? 0 : static_cast<BYTE>('A' + i / 2 % 26);
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<BYTE>(i);
    // In the first case counter and clock both advance by 10,050,000, which is 1.005 seconds at
    // this frequency. Twenty minutes is 12,000,000,000 ticks, more than 32 bits hold. The last
    // case puts start and now 2^63 apart, one more than int64_t can hold, and the frequency of 0
    // leaves nothing to divide by.
    const Case cases[] = {
        {"hello-after-a-second", 5000, 5000 + tenMhz + tenMhz / 200, tenMhz, 1000, 1000 + tenMhz + 50000,
         {'H', 'e', 'l', 'l', 'o'}},
        {"twenty-bytes-twenty-minutes", 77, 77 + 1200 * tenMhz + 3, tenMhz, 1, 1 + 1200 * tenMhz, twenty},
        {"every-byte", 1, 3, 3, 0, 9, all},
        {"entry-line-past-its-room", 0, tenMhz / 3, tenMhz, 0, 12345, longLine},
        {"counter-backwards", 900, 899, tenMhz, 900, 899, {}},
        {"no-counter", 1, 1000, 0, 0, 0, {'x'}},
        {"counter-of-both-signs", -(1ll << 62), 1ll << 62, (1ll << 62) + 1, 0, ~0ull, Bytes(17, 0xFF)},
    };
    for (const Case& c : cases) {
        Bytes b;
        Put64(&b, static_cast<uint64_t>(c.counterStart));
        Put64(&b, static_cast<uint64_t>(c.counterNow));
        Put64(&b, static_cast<uint64_t>(c.frequency));
        Put64(&b, c.clockStart);
        Put64(&b, c.clockNow);
        // Seconds and nanoseconds are the same in each case, 1200.005 seconds together, and do not
        // follow the counter or clock values.
        Put64(&b, 1200);
        Put32(&b, 5000000);
        Put32(&b, 0x0100007F);  // 127.0.0.1, port 49152, in network order
        // A port takes a full four bytes with the number in the first two: C0 00 is 0xC000, or
        // 49152, in network order.
        Put32(&b, 0x00C0);
        Put32(&b, 0x0A0012C6);  // 198.18.0.10, port 443
        Put32(&b, 0xBB01);
        // Not always the size of the data: up to 16 bytes it is, above that it is 200. The 20-byte
        // case thus claims more than follows, and the 256-byte case less.
        Put8(&b, c.data.size() > 16 ? 200 : static_cast<BYTE>(c.data.size()));
        Append(&b, c.data.data(), c.data.size());
        Write("dump_lines", c.name, b);
    }
}

// dump_header: start time (8 words), handle, kind (bit 0 TCP, bit 1
// addresses known, bit 2 session known), addresses, ports, session id, the
// field sizes of the UUID, pipe name, user and computer, their units.
void DumpHeaders() {
    struct Case {
        const char* name;
        DWORD handle;
        BYTE kind;
        DWORD sessionId;
        std::wstring uuid, pipeName, user, computer;
    };
    const std::wstring uuid = L"6f1c0b9e-3a57-4d2b-9c1e-2b7f5a8d4e10";
    const std::wstring pipe = L"0b5e7a2c-41d9-4c8e-a3f6-9d2e1c7b5a40";
    // Full fields without a zero, as SessionInfo may hold them, and texts past a line's and a name's room.
    const std::wstring fullUser(257, L'u'), fullComputer(16, L'C'), longPipe(700, L'p'), longUuid(300, L'9');
    // Kind 3 is TCP with addresses, 1 TCP without, 4 a known session, 0 neither. By the model in
    // dump_header.cpp a session gives six header lines, but id 0xFFFFFFFF counts as no session and
    // gives two, while 0xFFFFFFFE is still a session. With kind 0 and no UUID the name falls back
    // to the handle, ts_0X00800401.
    const Case cases[] = {
        {"tcp-with-addresses", 0x01001389, 3, 0, uuid, L"", L"", L""},
        {"tcp-without-addresses", 0x01000401, 1, 0, uuid, L"", L"", L""},
        {"tcp-without-addresses-or-uuid", 0x01000402, 1, 0, L"", L"", L"", L""},
        {"ts-with-session", 0x00800001, 4, 60, uuid, pipe, L"alice", L"DESK-7"},
        {"ts-full-fields", 0x00800002, 4, 1, uuid, pipe, fullUser, fullComputer},
        {"ts-texts-past-their-room", 0x00FFFFFF, 4, 0xFFFFFFFE, longUuid, longPipe, fullUser, fullComputer},
        {"ts-no-session", 0x00800003, 4, 0xFFFFFFFF, uuid, pipe, L"bob", L"PC"},
        {"ts-manager-gone", 0x00800401, 0, 0, L"", L"", L"", L""},
    };
    for (const Case& c : cases) {
        Bytes b;
        // Tuesday (2), 12 March 2024, 13:45:01.042; the weekday stands before the day.
        const WORD start[8] = {2024, 3, 2, 12, 13, 45, 1, 42};
        for (WORD w : start) Put16(&b, w);
        Put32(&b, c.handle);
        Put8(&b, c.kind);
        // Addresses and ports are written whatever the kind says, so the later fields keep their
        // offsets. When they are used, the name part becomes
        // tcp_010001002003_05001_192168000077_00080.
        Put32(&b, 0x0302010A);  // 10.1.2.3, port 5001, in network order
        Put32(&b, 0x8913);
        Put32(&b, 0x4D00A8C0);  // 192.168.0.77, port 80
        Put32(&b, 0x5000);
        Put32(&b, c.sessionId);
        const std::wstring* texts[] = {&c.uuid, &c.pipeName, &c.user, &c.computer};
        // All four sizes come before any units, and both loops must keep the target's order: UUID,
        // pipe name, user, computer. The target takes each size modulo 1024, so a longer text
        // would be split in the wrong places; the longest here is 700. No closing zero is counted
        // or written.
        for (const std::wstring* t : texts) Put16(&b, static_cast<WORD>(t->size()));
        for (const std::wstring* t : texts) AppendText(&b, *t);
        Write("dump_header", c.name, b);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds <corpus folder>\n");
        return 2;
    }
    // Has to be set before the first Write below.
    g_root = argv[1];
    // Both lists are built once and used twice: written as they are for the two message targets,
    // then framed or wrapped for pipe_frame and recv_entry.
    const std::vector<Named> session = SessionMessages();
    const std::vector<Named> tunnel = TunnelMessages();
    for (const Named& m : session) Write("session_messages", m.name, m.bytes);
    for (const Named& m : tunnel) Write("tunnel_messages", m.name, m.bytes);
    PipeFrames(session, tunnel);
    RecvEntries(tunnel);
    EndpointTexts();
    LogPrefixes();
    HexDumps();
    DumpLines();
    DumpHeaders();
    // Reached only when each Write got through; overwritten seeds are counted too.
    std::printf("%d seeds written to %s\n", g_written, g_root.c_str());
    return 0;
}
