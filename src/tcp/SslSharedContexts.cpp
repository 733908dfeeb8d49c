// Configured contexts shared by the sessions made from the same files.
//
// A context costs 0.3-1.5 ms to make and the PEM decoding of a certificate
// and key another 3 ms, more than the handshake itself (tls_bench). A set is
// reused only while every file it was made from is the same file with the
// same size and times; the identities are read again at every lookup. The
// sets are immutable once stored: OpenSSL lets any number of sessions use
// one context and one store at a time.
#include "tcp/SslSharedState.h"

#include "common/Locks.h"
#include "tcp/SslInternal.h"

#include <algorithm>
#include <utility>

namespace ssltls {

bool ContextFiles::operator==(const ContextFiles& o) const {
    return server == o.server && mutual == o.mutual && cert == o.cert && key == o.key && chain == o.chain &&
           ca == o.ca && crl == o.crl;
}

ContextFiles FilesOf(bool server, const SslParameters* params) {
    ContextFiles f;
    f.server = server;
    if (params == nullptr) return f;
    f.mutual = params->bMutualAuth != 0;
    if (server || f.mutual) {
        f.cert = PathField(params->szCertificateFile);
        f.key = PathField(params->szPrivateKeyFile);
    }
    if (server) f.chain = PathField(params->szChainFile);
    // A server reads the CA file only to judge client certificates.
    if (!server || f.mutual) f.ca = PathField(params->szCAFile);
    if (server && f.mutual) f.crl = PathField(params->szCRLFile);
    return f;
}

bool ChecksPeer(const ContextFiles& files) { return !files.ca.empty() && (!files.server || files.mutual); }

namespace shared_contexts {

namespace {

struct Entry {
    ContextFiles files;
    std::vector<FileIdentity> ids;
    OwnedSslCtx ctx;
    OwnedX509Store crls;
    OwnedX509Store trust;
    unsigned long long lastUse = 0;
};

// Never destroyed: at process exit OpenSSL may already have cleaned up, so
// only KsCleanUp frees what is kept.
struct Cache {
    CriticalSection lock;
    std::vector<Entry> entries;
    unsigned long long clock = 0;
};

Cache& TheCache() {
    static Cache* cache = new Cache;
    return *cache;
}

// The files a request reads, in a fixed order.
std::vector<const std::string*> NamedFiles(const ContextFiles& f) {
    std::vector<const std::string*> names;
    for (const std::string* s : {&f.cert, &f.key, &f.chain, &f.ca, &f.crl})
        if (!s->empty()) names.push_back(s);
    return names;
}

void ReadStamp(const ContextFiles& files, FileStamp* stamp) {
    stamp->ids.clear();
    stamp->complete = true;
    for (const std::string* name : NamedFiles(files)) {
        FileIdentity id;
        if (!ReadFileIdentity(*name, &id)) {
            stamp->complete = false;
            return;
        }
        stamp->ids.push_back(id);
    }
}

std::vector<Entry>::iterator Lookup(Cache& c, const ContextFiles& files) {
    return std::find_if(c.entries.begin(), c.entries.end(), [&](const Entry& e) { return e.files == files; });
}

}  // namespace

bool Find(const ContextFiles& files, FileStamp* stamp, ContextSet* out) {
    ReadStamp(files, stamp);
    std::vector<Entry> dropped;  // freed after the lock is left
    Cache& c = TheCache();
    CsGuard lock(c.lock);
    auto it = Lookup(c, files);
    if (it == c.entries.end()) return false;
    if (!stamp->complete || it->ids != stamp->ids) {
        dropped.push_back(std::move(*it));
        c.entries.erase(it);
        return false;
    }
    OwnedSslCtx ctx = UpRef(it->ctx.get());
    if (!ctx) return false;
    out->ctx = std::move(ctx);
    out->crls = UpRef(it->crls.get());
    out->trust = UpRef(it->trust.get());
    it->lastUse = ++c.clock;
    return true;
}

void Store(const ContextFiles& files, const FileStamp& stamp, SSL_CTX* ctx, X509_STORE* crls, X509_STORE* trust) {
    if (!stamp.complete) return;
    Entry e;
    e.ctx = UpRef(ctx);
    if (!e.ctx) return;
    e.files = files;
    e.ids = stamp.ids;
    e.crls = UpRef(crls);
    e.trust = UpRef(trust);
    if ((crls && !e.crls) || (trust && !e.trust)) return;
    std::vector<Entry> dropped;
    Cache& c = TheCache();
    CsGuard lock(c.lock);
    e.lastUse = ++c.clock;
    auto it = Lookup(c, files);
    if (it != c.entries.end()) {
        // Made at the same time by another session, or from newer files.
        std::swap(*it, e);
        dropped.push_back(std::move(e));
        return;
    }
    if (c.entries.size() >= kMaxSets) {
        auto oldest = std::min_element(c.entries.begin(), c.entries.end(),
                                       [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
        dropped.push_back(std::move(*oldest));
        c.entries.erase(oldest);
    }
    c.entries.push_back(std::move(e));
}

void Clear() {
    std::vector<Entry> dropped;
    Cache& c = TheCache();
    {
        CsGuard lock(c.lock);
        dropped.swap(c.entries);
    }
}

size_t Count() {
    Cache& c = TheCache();
    CsGuard lock(c.lock);
    return c.entries.size();
}

}  // namespace shared_contexts

}  // namespace ssltls

void SslReleaseSharedState() {
    ssltls::shared_contexts::Clear();
    ssltls::ReleaseBufferStock();
}
