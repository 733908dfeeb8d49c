// What TLS sessions share through the process: contexts made from the same
// certificate files, which must follow the files as they are replaced,
// removed or locked, must not resume each other's sessions, and go at
// KsCleanUp with the stock of spare record buffers; and record buffers that
// change size with the traffic without losing a byte.
#include "helpers/DllApi.h"
#include "helpers/TestEnv.h"
#include "helpers/TlsCerts.h"
#include "helpers/TlsDll.h"
#include "helpers/TlsPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string ReadBytes(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteBytes(const std::wstring& path, const std::string& bytes, DWORD disposition = CREATE_ALWAYS) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
    return CloseHandle(h) && ok;
}

// PEM readers skip any text before "-----BEGIN", so a leading line of
// padding gives two files the same size without changing what they hold.
std::string PaddedTo(const std::string& pem, size_t size) {
    if (pem.size() + 1 >= size) return pem;
    return std::string(size - pem.size() - 1, 'x') + "\n" + pem;
}

struct FileTimes {
    FILETIME created, accessed, written;
};

bool GetTimes(const std::wstring& path, FileTimes* t) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileTime(h, &t->created, &t->accessed, &t->written);
    return CloseHandle(h) && ok;
}

bool SetTimes(const std::wstring& path, const FileTimes& t) {
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = SetFileTime(h, &t.created, &t.accessed, &t.written);
    return CloseHandle(h) && ok;
}

// A folder of this test's own beside the certificate set; its files are
// copies the test replaces, removes and locks.
class Scratch {
public:
    Scratch() {
        m_dir = tlscerts::Path("") + L"..\\tls-scratch-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(m_dir.c_str(), nullptr);
    }
    ~Scratch() {
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW((m_dir + L"*").c_str(), &fd);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((m_dir + fd.cFileName).c_str());
            } while (FindNextFileW(find, &fd));
            FindClose(find);
        }
        RemoveDirectoryW(m_dir.c_str());
    }
    std::wstring Path(const std::wstring& name) const { return m_dir + name; }
    // A copy of a file of the certificate set, padded to size when given.
    bool Copy(const char* from, const std::wstring& to, size_t size = 0) const {
        std::string bytes = ReadBytes(tlscerts::Path(from));
        return !bytes.empty() && WriteBytes(Path(to), PaddedTo(bytes, size));
    }

private:
    std::wstring m_dir;
};

void SetField(WCHAR (&field)[260], const std::wstring& path) {
    wcsncpy(field, path.c_str(), 259);
    field[259] = L'\0';
}

// A server identity from the scratch folder; with crl, mutual
// authentication against the set's CA and that list.
// authentication against that list and the CA file (the set's, or one of
// the scratch folder's).
SslParameters ScratchServer(const Scratch& s, const std::wstring& cert, const std::wstring& key,
                            const std::wstring& crl = std::wstring(), const std::wstring& ca = std::wstring()) {
    SslParameters p = tlscerts::Empty();
    SetField(p.szCertificateFile, s.Path(cert));
    SetField(p.szPrivateKeyFile, s.Path(key));
    if (!crl.empty()) {
        p.bMutualAuth = 1;
        if (ca.empty())
            tlscerts::SetPath(p.szCAFile, "ca.pem");
        else
            SetField(p.szCAFile, s.Path(ca));
        SetField(p.szCRLFile, s.Path(crl));
    }
    return p;
}

// The sum of every busy block in the process's heaps: what is allocated,
// whether or not the heap still has the pages committed.
size_t LiveHeapBytes() {
    HANDLE heaps[64];
    DWORD count = GetProcessHeaps(64, heaps);
    size_t total = 0;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return total;
}

// A megabyte from c to s, then one from s to c, in 64 KiB reads.
void StreamBothWays(KSHANDLE c, KSHANDLE s) {
    const std::string bytes(1048576, 's');
    for (KSHANDLE from : {c, s}) {
        std::thread writer([&] { EXPECT_TRUE(DllWriteAll(from, bytes)); });
        std::string in(65536, '\0');
        for (DWORD got = 0; got < bytes.size();) {
            DWORD n = 65536;
            if (!DllTimedRead(from == c ? s : c, &in[0], &n, 15000)) break;
            got += n;
        }
        writer.join();
    }
}

class TlsSharedState : public ::testing::Test {
protected:
    DllApi& api = DllApi::Get();

    void SetUp() override {
        ASSERT_TRUE(tlscerts::Available()) << "certificate set missing: the tls_certs fixture makes it";
        ASSERT_EQ(api.KsInit(), 0u);
        listener = new TlsDllListener;
        ASSERT_TRUE(listener->Listen());
    }
    void TearDown() override {
        delete listener;
        api.KsCleanUp();
    }

    // A fresh pair, TLS on both ends; the server's KsSslEnable result, the
    // client's, and the name the client verified. A server that fails is
    // closed, which ends the client's wait.
    struct Outcome {
        BOOL server = FALSE, client = FALSE;
        DWORD serverError = 0;
        std::wstring peerName;
    };
    Outcome Enable(const SslParameters& server, const SslParameters& client) {
        Outcome o;
        KSHANDLE c = 0, s = 0;
        if (!listener->ConnectPair(&c, &s)) {
            ADD_FAILURE() << "no connection";
            return o;
        }
        std::thread clientThread([&] { o.client = api.KsSslEnable(c, &client); });
        SetLastError(kLastErrorMarker);
        o.server = api.KsSslEnable(s, &server);
        o.serverError = GetLastError();
        if (!o.server) api.KsCloseConnection(s);
        clientThread.join();
        WCHAR name[64] = {};
        DWORD size = 0;
        if (o.client && api.KsSslGetPeerCertificateCN(c, name, 64, &size)) o.peerName = name;
        if (o.client && o.server) {
            EXPECT_TRUE(DllWriteAll(c, "ping\n"));
            EXPECT_EQ(DllReadUntil(s, "\n"), "ping\n");
        }
        api.KsCloseConnection(c);
        if (o.server) api.KsCloseConnection(s);
        return o;
    }

    TlsDllListener* listener = nullptr;
    const SslParameters verifyingClient = tlscerts::Client("ca.pem");
    const SslParameters certifiedClient = tlscerts::Client("ca.pem", false, "client.pem", "client.key");
};

// A host that replaces its certificate and key gets the new ones at the next
// KsSslEnable, even when the files keep their size and the last-write time is
// put back.
TEST_F(TlsSharedState, ReplacedIdentityFilesServeTheNextEnable) {
    Scratch scratch;
    const size_t certSize = 4096, keySize = 1024;  // larger than either identity's files
    struct Case {
        const char* what;
        bool renamed;  // else rewritten in place
    } cases[] = {{"rewritten in place, same size, same times", false}, {"a new file renamed over it", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring cert = L"id" + std::to_wstring(n) + L".pem", key = L"id" + std::to_wstring(n) + L".key";
        ++n;
        ASSERT_TRUE(scratch.Copy("server.pem", cert, certSize));
        ASSERT_TRUE(scratch.Copy("server.key", key, keySize));
        SslParameters server = ScratchServer(scratch, cert, key);
        for (int i = 0; i < 2; ++i) {
            Outcome first = Enable(server, verifyingClient);
            ASSERT_TRUE(first.server && first.client);
            EXPECT_EQ(first.peerName, L"localhost");
        }
        for (const std::wstring& name : {cert, key}) {
            const bool isCert = name == cert;
            const char* source = isCert ? "server-far.pem" : "server-far.key";
            FileTimes times;
            ASSERT_TRUE(GetTimes(scratch.Path(name), &times));
            if (c.renamed) {
                ASSERT_TRUE(scratch.Copy(source, name + L".new", isCert ? certSize : keySize));
                ASSERT_TRUE(SetTimes(scratch.Path(name + L".new"), times));
                ASSERT_TRUE(MoveFileExW(scratch.Path(name + L".new").c_str(), scratch.Path(name).c_str(),
                                        MOVEFILE_REPLACE_EXISTING));
            } else {
                std::string bytes = PaddedTo(ReadBytes(tlscerts::Path(source)), isCert ? certSize : keySize);
                ASSERT_TRUE(WriteBytes(scratch.Path(name), bytes, TRUNCATE_EXISTING));
                ASSERT_TRUE(SetTimes(scratch.Path(name), times));
            }
        }
        Outcome replaced = Enable(server, verifyingClient);
        ASSERT_TRUE(replaced.server && replaced.client);
        EXPECT_EQ(replaced.peerName, L"127.0.0.2") << "the server still presents the replaced certificate";
    }
}

// A file that cannot be read any more fails KsSslEnable as it would have
// failed the first time, though its contents were decoded before; once the
// file is back, the next one succeeds.
TEST_F(TlsSharedState, AFileGoneOrLockedFailsTheNextEnableAsBefore) {
    Scratch scratch;
    ASSERT_TRUE(scratch.Copy("server.pem", L"id.pem"));
    ASSERT_TRUE(scratch.Copy("server.key", L"id.key"));
    ASSERT_TRUE(scratch.Copy("crl.pem", L"crl.pem"));
    ASSERT_TRUE(scratch.Copy("ca.pem", L"ca.pem"));
    ASSERT_TRUE(scratch.Copy("ca.pem", L"client-ca.pem"));
    const SslParameters server = ScratchServer(scratch, L"id.pem", L"id.key", L"crl.pem", L"ca.pem");
    SslParameters client = certifiedClient;
    SetField(client.szCAFile, scratch.Path(L"client-ca.pem"));
    enum Change { kRemoved, kLocked, kOtherAuthority };
    struct Case {
        const char* what;
        const wchar_t* file;
        Change change;
        bool serverFails;  // else only the client, which judges the server after the handshake
    } cases[] = {
        {"certificate removed", L"id.pem", kRemoved, true},
        {"key removed", L"id.key", kRemoved, true},
        {"revocation list removed", L"crl.pem", kRemoved, true},
        {"key held open by another without read sharing", L"id.key", kLocked, true},
        {"certificate held open by another without read sharing", L"id.pem", kLocked, true},
        {"the server's CA file removed", L"ca.pem", kRemoved, true},
        {"the server's CA file replaced by another authority's", L"ca.pem", kOtherAuthority, true},
        {"the client's CA file removed", L"client-ca.pem", kRemoved, false},
        {"the client's CA file replaced by another authority's", L"client-ca.pem", kOtherAuthority, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome before = Enable(server, client);
        ASSERT_TRUE(before.server && before.client);
        EXPECT_EQ(before.peerName, L"localhost");

        const std::wstring path = scratch.Path(c.file);
        const std::string saved = ReadBytes(path);
        HANDLE lock = INVALID_HANDLE_VALUE;
        if (c.change == kLocked) {
            lock = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(lock, INVALID_HANDLE_VALUE);
        } else if (c.change == kRemoved) {
            ASSERT_TRUE(DeleteFileW(path.c_str()));
        } else {
            ASSERT_TRUE(scratch.Copy("other-ca.pem", c.file));
        }
        for (int i = 0; i < 2; ++i) {
            Outcome during = Enable(server, client);
            EXPECT_EQ(during.server == FALSE, c.serverFails);
            EXPECT_EQ(during.serverError, kLastErrorMarker) << "a file that does not load leaves the last error";
            EXPECT_FALSE(during.client);
        }
        if (c.change == kLocked) {
            CloseHandle(lock);
        } else {
            ASSERT_TRUE(WriteBytes(path, saved));
        }
        Outcome after = Enable(server, client);
        EXPECT_TRUE(after.server && after.client) << "the file is back";
    }
}

// A context shared by many sessions must not let one resume another: a
// resumed session skips the client certificate and its revocation check,
// and a TLS 1.2 resumption on a server that demands a certificate fails
// outright (no session-id context). Every connection is a full handshake,
// as when each session had a context of its own.
TEST_F(TlsSharedState, SessionsAreNeverResumed) {
    const SslParameters demanding = tlscerts::Server("server.pem", "server.key", "ca.pem", true, "crl.pem");
    const SslParameters plain = tlscerts::Server();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool clientCertificate;
    } cases[] = {
        {"TLS 1.3 ticket, client certificate demanded", {}, true},
        {"TLS 1.2 ticket, client certificate demanded", {"-tls1_2"}, true},
        {"TLS 1.3 ticket", {}, false},
        {"TLS 1.2 session id", {"-tls1_2", "-no_ticket"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string session = tlscerts::UnixPath("..") + "/tls-session-" +
                                    std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n++) + ".pem";
        struct Remover {
            std::wstring path;
            ~Remover() { DeleteFileW(path.c_str()); }
        } remover{testenv::ToWindowsPath(session)};
        // The first connection stays up while the second offers its session:
        // a session is resumable only until it is freed.
        TlsPeer peers[2];
        KSHANDLE handles[2] = {0, 0};
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt == 0 ? "first connection, session saved" : "second connection, session offered");
            std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(listener->Port()),
                                             "-ign_eof", attempt == 0 ? "-sess_out" : "-sess_in", session};
            if (c.clientCertificate) {
                for (const std::string& a : {std::string("-cert"), tlscerts::UnixPath("client.pem"),
                                             std::string("-key"), tlscerts::UnixPath("client.key")})
                    args.push_back(a);
            }
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (attempt == 1) {
                // s_client saves a TLS 1.3 session when its ticket comes, after the first reply.
                ASSERT_TRUE(testenv::WaitFor(
                    [&] { return GetFileAttributesW(testenv::ToWindowsPath(session).c_str()) != INVALID_FILE_ATTRIBUTES; },
                    10000))
                    << "the first connection gave s_client no session to offer";
            }
            TlsPeer& peer = peers[attempt];
            ASSERT_TRUE(peer.Start(args, "from s_client\n"));
            KSHANDLE& h = handles[attempt];
            h = api.KsGetConnectionHandle(listener->Handle());
            ASSERT_NE(h, 0u);
            ASSERT_TRUE(api.KsSslEnable(h, c.clientCertificate ? &demanding : &plain)) << peer.Describe();
            EXPECT_EQ(DllReadUntil(h, "\n"), "from s_client\n");
            ASSERT_TRUE(DllWriteAll(h, "from the dll\n"));
            if (c.clientCertificate) {
                WCHAR name[64] = {};
                DWORD size = 0;
                EXPECT_TRUE(api.KsSslGetPeerCertificateCN(h, name, 64, &size));
                EXPECT_STREQ(name, L"kclient");
            }
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt == 0 ? "first connection" : "second connection");
            // The reply is out before the close (s_client ends when the server closes).
            DllReadUntil(handles[attempt], "never sent", 300);
            api.KsCloseConnection(handles[attempt]);
            TlsPeer& peer = peers[attempt];
            ASSERT_TRUE(peer.WaitExit(15000)) << peer.Describe();
            EXPECT_NE(peer.Stdout().find("from the dll"), std::string::npos) << peer.Describe();
            EXPECT_NE(peer.Stdout().find("\nNew, "), std::string::npos) << peer.Describe();
            EXPECT_EQ(peer.Stdout().find("\nReused, "), std::string::npos) << peer.Describe();
        }
    }
}

// Bytes in order whatever the sizes of the writes, as the session moves
// between its small buffers, its large read buffer and its send buffer,
// in both directions.
TEST_F(TlsSharedState, WritesOfEverySizeArriveWholeAndInOrder) {
    KSHANDLE c = 0, s = 0;
    ASSERT_TRUE(listener->ConnectPair(&c, &s));
    const SslParameters server = tlscerts::Server();
    TlsEnableResult r = EnableBoth(c, &verifyingClient, s, &server);
    ASSERT_TRUE(r.first && r.second);
    // A reader of small pieces falls behind, so the writer finds the socket
    // full with records still in its send buffer.
    struct Transfer {
        DWORD size;
        DWORD readPiece;
    } transfers[] = {{1, 65536},     {700, 65536},         {16384, 65536},  {16385, 65536},
                     {65536, 65536}, {1, 65536},           {300000, 65536}, {2 * 1048576 + 3, 65536},
                     {5, 65536},     {32 * 1048576, 4096}, {16385, 65536},  {9, 65536}};
    unsigned seed = 1;
    for (const Transfer& t : transfers) {
        const DWORD size = t.size;
        SCOPED_TRACE(size);
        for (KSHANDLE from : {c, s}) {
            KSHANDLE to = from == c ? s : c;
            std::string out(size, '\0');
            for (char& b : out) b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
            bool wrote = false;
            std::thread writer([&] {
                DWORD n = size;
                wrote = api.KsWriteData(from, out.data(), &n, 0) && n == size;
            });
            std::string in(size, '\0');
            DWORD got = 0;
            while (got < size) {
                DWORD n = size - got < t.readPiece ? size - got : t.readPiece;
                if (!DllTimedRead(to, &in[got], &n, 15000)) break;
                got += n;
            }
            // Bytes that never come leave the writer waiting: closing ends it.
            if (got < size) {
                api.KsCloseConnection(c);
                api.KsCloseConnection(s);
            }
            writer.join();
            ASSERT_EQ(got, size) << "bytes lost";
            EXPECT_TRUE(wrote);
            ASSERT_TRUE(in == out) << "bytes differ";
        }
    }
    api.KsCloseConnection(c);
    api.KsCloseConnection(s);
}

// A quiet session holds no record buffers: neither after its handshake nor
// after it streamed a megabyte each way (its large read buffer goes back to
// the stock of spare ones, which keeps at most four of each size).
TEST_F(TlsSharedState, QuietSessionsHoldNoRecordBuffers) {
    const int kPairs = 8;
    const SslParameters server = tlscerts::Server();
    std::vector<std::pair<KSHANDLE, KSHANDLE>> pairs;
    auto closeAll = [&] {
        for (auto& p : pairs) {
            api.KsCloseConnection(p.first);
            api.KsCloseConnection(p.second);
        }
        pairs.clear();
    };
    auto open = [&](bool tls) {
        for (int i = 0; i < kPairs; ++i) {
            KSHANDLE c = 0, s = 0;
            ASSERT_TRUE(listener->ConnectPair(&c, &s));
            pairs.emplace_back(c, s);
            if (!tls) continue;
            TlsEnableResult r = EnableBoth(c, &verifyingClient, s, &server);
            ASSERT_TRUE(r.first && r.second);
            ASSERT_TRUE(DllWriteAll(c, "q\n"));
            ASSERT_EQ(DllReadUntil(s, "\n"), "q\n");
            ASSERT_TRUE(DllWriteAll(s, "r\n"));
            ASSERT_EQ(DllReadUntil(c, "\n"), "r\n");
        }
    };
    // One streaming session first, so the stock and OpenSSL's own state are there before counting.
    open(true);
    if (HasFatalFailure()) return;
    StreamBothWays(pairs[0].first, pairs[0].second);
    closeAll();
    Sleep(300);  // the connections' threads end

    open(false);
    if (HasFatalFailure()) return;
    Sleep(300);
    const double plain = static_cast<double>(LiveHeapBytes());
    closeAll();
    Sleep(300);
    open(true);
    if (HasFatalFailure()) return;
    Sleep(300);
    const double quiet = static_cast<double>(LiveHeapBytes());
    for (auto& p : pairs) StreamBothWays(p.first, p.second);
    Sleep(300);
    const double afterStream = static_cast<double>(LiveHeapBytes());
    closeAll();
    const double sessions = 2.0 * kPairs;
    const double quietKiB = (quiet - plain) / 1024 / sessions;
    const double streamedKiB = (afterStream - quiet) / 1024;
    printf("per quiet TLS session: %.1f KiB; all %d sessions after streaming: %.1f KiB more\n", quietKiB,
           2 * kPairs, streamedKiB);
    // Measured: 19.7 KiB per quiet session (the SSL object and the
    // connection's TLS state), and nothing more after streaming (the large
    // buffers went back to a stock that was full already); with buffers kept
    // while empty, 44.2 KiB a session (OpenSSL's 16 KiB read and write buffers).
    EXPECT_LT(quietKiB, 32.0) << "a quiet session holds record buffers";
    EXPECT_LT(streamedKiB, 2.0 * 1024) << "sessions that streamed hold their large buffers while quiet";
}

// KsCleanUp frees the shared contexts and the stock of spare buffers:
// after it the heap holds what it held after an earlier cycle, cycle after
// cycle, though each cycle kept 16 contexts and filled the stock.
TEST(TlsSharedStateCleanUp, KsCleanUpFreesWhatSessionsShared) {
    ASSERT_TRUE(tlscerts::Available());
    DllApi& api = DllApi::Get();
    Scratch scratch;
    const int kIdentities = 16;
    for (int i = 0; i < kIdentities; ++i) {
        ASSERT_TRUE(scratch.Copy("server.pem", L"id" + std::to_wstring(i) + L".pem"));
        ASSERT_TRUE(scratch.Copy("server.key", L"id" + std::to_wstring(i) + L".key"));
    }
    const SslParameters client = tlscerts::Client("ca.pem");
    // One cycle: every identity on a pair of its own, with stream set one of
    // them streaming a megabyte each way (which fills the stock).
    auto cycle = [&](int identities, bool stream, size_t* heldBeforeCleanUp) {
        ASSERT_EQ(api.KsInit(), 0u);
        {
            TlsDllListener listener;
            ASSERT_TRUE(listener.Listen());
            for (int i = 0; i < identities; ++i) {
                const SslParameters server = ScratchServer(scratch, L"id" + std::to_wstring(i) + L".pem",
                                                           L"id" + std::to_wstring(i) + L".key");
                KSHANDLE c = 0, s = 0;
                ASSERT_TRUE(listener.ConnectPair(&c, &s));
                TlsEnableResult r = EnableBoth(c, &client, s, &server);
                ASSERT_TRUE(r.first && r.second);
                if (i == 0 && stream) StreamBothWays(c, s);
                api.KsCloseConnection(c);
                api.KsCloseConnection(s);
            }
        }
        Sleep(300);  // the connections' threads end
        *heldBeforeCleanUp = LiveHeapBytes();
        api.KsCleanUp();
    };
    size_t held = 0;
    cycle(1, false, &held);  // OpenSSL's own state stays from here on
    const size_t baseline = LiveHeapBytes();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i + 1));
        cycle(kIdentities, true, &held);
        const size_t after = LiveHeapBytes();
        const double keptKiB = (static_cast<double>(held) - baseline) / 1024;
        const double leftKiB = (static_cast<double>(after) - baseline) / 1024;
        // Measured: before KsCleanUp the cycle holds 1255 KiB (the 16
        // contexts 190, the two spare buffers 576, the rest the library's
        // own objects); after it the heap holds 0.1 KiB more than the baseline.
        EXPECT_GT(keptKiB, 600.0) << "the cycle kept less than its contexts and spare buffers";
        EXPECT_LT(leftKiB, 32.0) << "KsCleanUp left " << leftKiB << " KiB of the " << keptKiB << " KiB kept";
    }
}

}  // namespace
