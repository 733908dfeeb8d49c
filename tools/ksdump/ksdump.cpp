// ksdump: network data dump files of the library into one pcapng file that
// Wireshark and tshark open. Every dumped connection becomes one TCP stream:
// a handshake at its start, its entries in order as segments of at most 1460
// bytes with consistent sequence and acknowledgement numbers and the entries'
// own times, a FIN pair when the dump recorded the close. The files are read
// together in pieces, so memory stays flat for dumps of any size.
#include "DumpSource.h"
#include "PcapngWriter.h"

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace {

const wchar_t kUsage[] =
    L"usage: ksdump FILE... -o OUT.pcapng\n"
    L"  FILE  a network data dump file (tcp_... or ts_...); the rotated predecessors of\n"
    L"        one dump (NAME(01).txt ...) given with it are read as one connection\n"
    L"  -o    the pcapng file to write (replaced)\n"
    L"  -h, --help  print this and exit\n"
    L"Tunnel dumps get addresses of 198.18.0.0/15: the library's side 198.18.x.y,\n"
    L"the session's side 198.19.x.y (x.y its session id); the session GUID is the\n"
    L"interface's comment.\n";

struct Stream {
    std::unique_ptr<DumpSource> source;
    uint32_t interfaceId = 0;
    uint32_t libraryNext = 0, farNext = 0;
    uint16_t ipId = 1;
};

struct Group {
    std::wstring key;
    std::vector<std::pair<int, std::wstring>> parts;  // rotation, path
};

std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

// Files of one dump together, oldest part first (NAME(01).txt ... NAME.txt),
// the dumps in the order their first file was given.
std::vector<Group> GroupFiles(const std::vector<std::wstring>& files) {
    std::vector<Group> groups;
    std::map<std::wstring, size_t> index;
    for (const std::wstring& path : files) {
        const size_t slash = path.find_last_of(L"\\/");
        const std::wstring base = slash == std::wstring::npos ? path : path.substr(slash + 1);
        const dumptext::NameInfo info = dumptext::ParseFileName(base.c_str(), base.size());
        const std::wstring key = Lower(path.substr(0, path.size() - (base.size() - info.baseUnits)));
        auto it = index.find(key);
        if (it == index.end()) {
            it = index.emplace(key, groups.size()).first;
            groups.push_back(Group{key, {}});
        }
        groups[it->second].parts.emplace_back(info.rotation, path);
    }
    for (Group& g : groups) {
        std::stable_sort(g.parts.begin(), g.parts.end(), [](const auto& a, const auto& b) {
            const int ra = a.first == 0 ? 1000 : a.first, rb = b.first == 0 ? 1000 : b.first;
            return ra < rb;
        });
    }
    return groups;
}

std::string Describe(const DumpSource& s) {
    const dumptext::DumpHeader& h = s.Header();
    char handle[32] = "";
    if (h.haveHandle) std::snprintf(handle, sizeof handle, ", connection handle 0x%08lx", static_cast<unsigned long>(h.handle));
    const std::string points = DottedAddress(s.libraryAddress) + ":" + std::to_string(s.libraryPort) + " (library) - " +
                               DottedAddress(s.farAddress) + ":" + std::to_string(s.farPort);
    if (!s.Tunnel()) return "TCP " + points + handle;
    std::string text = "tunnel of session " + Utf8(h.pipeName);
    if (h.haveSession) text += ", session id " + std::to_string(h.sessionId);
    if (h.user[0]) text += ", user " + Utf8(h.user);
    if (h.computer[0]) text += ", computer " + Utf8(h.computer);
    return text + handle + "; synthetic points " + points;
}

class Output {
public:
    explicit Output(PcapngWriter* w) : m_writer(w) {}

    void Segment(Stream& st, uint64_t ns, bool fromLibrary, uint8_t flags, const uint8_t* data, size_t size,
                 const std::string& comment) {
        const DumpSource& s = *st.source;
        TcpSegment seg;
        seg.source = fromLibrary ? s.libraryAddress : s.farAddress;
        seg.destination = fromLibrary ? s.farAddress : s.libraryAddress;
        seg.sourcePort = static_cast<uint16_t>(fromLibrary ? s.libraryPort : s.farPort);
        seg.destinationPort = static_cast<uint16_t>(fromLibrary ? s.farPort : s.libraryPort);
        uint32_t& own = fromLibrary ? st.libraryNext : st.farNext;
        seg.seq = own;
        seg.ack = fromLibrary ? st.farNext : st.libraryNext;
        seg.flags = flags;
        seg.ipId = st.ipId++;
        BuildSegment(seg, data, size, m_packet);
        m_writer->Packet(st.interfaceId, ns, m_packet, kHeadersBytes + size, comment);
        own += static_cast<uint32_t>(size) + ((flags & (kTcpSyn | kTcpFin)) ? 1 : 0);
        ++m_packets;
    }
    unsigned long long Packets() const { return m_packets; }

private:
    PcapngWriter* m_writer;
    uint8_t m_packet[kHeadersBytes + kSegmentBytes];
    unsigned long long m_packets = 0;
};

void Emit(Output& out, Stream& st) {
    const DumpSource& s = *st.source;
    const DumpPiece& p = s.Peek();
    switch (p.kind) {
    case DumpPiece::Kind::kOpen: {
        const bool c = s.libraryConnects;
        out.Segment(st, p.ns, c, kTcpSyn, nullptr, 0, std::string());
        out.Segment(st, p.ns, !c, kTcpSyn | kTcpAck, nullptr, 0, std::string());
        out.Segment(st, p.ns, c, kTcpAck, nullptr, 0, std::string());
        break;
    }
    case DumpPiece::Kind::kData:
        out.Segment(st, p.ns, p.fromLibrary, static_cast<uint8_t>(kTcpAck | (p.lastOfEntry ? kTcpPsh : 0)), p.bytes,
                    p.count, p.comment);
        break;
    case DumpPiece::Kind::kClose:
        out.Segment(st, p.ns, true, kTcpFin | kTcpAck, nullptr, 0, "CONNECTION CLOSED");
        out.Segment(st, p.ns, false, kTcpFin | kTcpAck, nullptr, 0, std::string());
        out.Segment(st, p.ns, true, kTcpAck, nullptr, 0, std::string());
        break;
    case DumpPiece::Kind::kEnd:
        break;
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> files;
    std::wstring outPath;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"-h" || a == L"--help") {
            std::fwprintf(stdout, L"%ls", kUsage);
            return 0;
        }
        if (a == L"-o") {
            if (i + 1 >= argc) {
                std::fwprintf(stderr, L"ksdump: -o needs a file\n%ls", kUsage);
                return 2;
            }
            outPath = argv[++i];
        } else if (a.size() > 1 && a[0] == L'-') {
            std::fwprintf(stderr, L"ksdump: unknown option: %ls\n%ls", a.c_str(), kUsage);
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty() || outPath.empty()) {
        std::fwprintf(stderr, L"ksdump: %ls\n%ls", files.empty() ? L"no dump file given" : L"no -o OUT.pcapng",
                      kUsage);
        return 2;
    }

    std::vector<Stream> streams;
    unsigned number = 0;
    for (Group& g : GroupFiles(files)) {
        std::vector<std::wstring> parts;
        for (auto& p : g.parts) parts.push_back(p.second);
        Stream st;
        st.source.reset(new DumpSource(std::move(parts), ++number));
        st.source->Start();
        // Distinct initial sequence numbers per stream, the same in every run.
        st.libraryNext = 0x10000000u + (number << 16);
        st.farNext = 0x80000000u + (number << 16);
        streams.push_back(std::move(st));
    }

    PcapngWriter writer;
    DWORD error = 0;
    if (!writer.Open(outPath.c_str(), &error)) {
        std::fwprintf(stderr, L"ksdump: cannot create %ls (error %lu)\n", outPath.c_str(), error);
        return 1;
    }
    for (Stream& st : streams) {
        const DumpSource& s = *st.source;
        const std::string comment = s.Tunnel() ? Utf8(s.Header().pipeName) : std::string();
        st.interfaceId = writer.AddInterface(Utf8(s.FirstFile()), Describe(s), comment);
        for (const std::string& w : s.Warnings()) std::fprintf(stderr, "ksdump: %s\n", w.c_str());
    }

    // Pieces of all dumps in the order of their times (equal times in the
    // order the dumps were given).
    Output out(&writer);
    using Due = std::pair<uint64_t, size_t>;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].source->Peek().kind != DumpPiece::Kind::kEnd) due.emplace(streams[i].source->Peek().ns, i);
    }
    while (!due.empty()) {
        Stream& st = streams[due.top().second];
        due.pop();
        Emit(out, st);
        st.source->Advance();
        const DumpPiece& p = st.source->Peek();
        if (p.kind != DumpPiece::Kind::kEnd) due.emplace(p.ns, static_cast<size_t>(&st - streams.data()));
    }

    int rc = 0;
    for (const Stream& st : streams) {
        if (st.source->Failed()) {
            std::fprintf(stderr, "ksdump: %s\n", st.source->Error().c_str());
            rc = 1;
        }
    }
    if (!writer.Close(&error)) {
        std::fwprintf(stderr, L"ksdump: cannot write %ls (error %lu)\n", outPath.c_str(), error);
        return 1;
    }
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    std::fprintf(stderr, "ksdump: %zu connection(s), %llu packets%s; peak private memory %lu KiB\n", streams.size(),
                 out.Packets(), rc ? "; the damaged dumps up to the line named" : "",
                 static_cast<unsigned long>(memory.PeakPagefileUsage / 1024));
    return rc;
}
