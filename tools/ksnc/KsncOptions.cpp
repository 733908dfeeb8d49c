#include "KsncOptions.h"

#include <cwchar>
#include <cwctype>

namespace {

// Signs, blanks and a 0x prefix are refused, and *out is left alone on failure. Zero passes, so
// callers that need a real port test for it themselves.
bool ParseNumber(const std::wstring& text, DWORD max, DWORD* out) {
    // Ten digits are enough for the largest DWORD, 4294967295, and at most make 9999999999, which
    // cannot overflow the 64-bit sum. That is why the range check can wait until after the loop.
    // Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (wchar_t c : text) {
        if (!iswdigit(c)) return false;
        v = v * 10 + static_cast<unsigned>(c - L'0');
    }
    if (v > max) return false;
    *out = static_cast<DWORD>(v);
    return true;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", either letter case, no braces.
bool IsGuidText(const std::wstring& t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        // The groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != L'-' : !iswxdigit(t[i])) return false;
    }
    return true;
}

}  // namespace

const wchar_t* KsncUsage() {
    return L"usage: ksnc [-v] [-s] [-q] [--quiet] [-t MS] -l PORT\n"
           L"       ksnc [-v] [-s] [-q] [--quiet] [-t MS] [-a N] HOST PORT\n"
           L"       ksnc --session GUID [options] -l PORT | PORT\n"
           L"       ksnc --transit GUID [-v] PORT\n"
           L"  --session GUID  a terminal-session tunnel through the local session service:\n"
           L"           listen on PORT inside that session, or connect to PORT there\n"
           L"  --transit GUID  relay: listen for transit connections on PORT in that session\n"
           L"           and relay each to the base product port (PORT as well) through the\n"
           L"           tunnel of the session's physical side; until standard input ends\n"
           L"  -l PORT  listen on PORT and take one connection\n"
           L"  -a N     connect attempts, 5 s apart (default 1)\n"
           L"  -t MS    give up when nothing arrives for MS milliseconds\n"
           L"  -q       close the connection when standard input ends\n"
           L"  -v       trace connection events on standard error\n"
           L"  -s       print bytes, SHA-256 and throughput of each direction at exit\n"
           L"  --quiet  no progress line (shown on standard error when it is a terminal)\n"
           L"  --tls    switch the connection to TLS (the connector is the client)\n"
           L"  --cert FILE --key FILE   own certificate and private key (PEM)\n"
           L"  --chain FILE             extra chain certificates sent by a server\n"
           L"  --ca FILE                trusted authorities: verify the peer's certificate\n"
           L"  --crl FILE               revocation lists checked by a server with --mutual\n"
           L"  --mutual                 client presents its certificate, server demands one\n"
           L"  --check-host             the peer's certificate must name HOST (or, for an address, fit it)\n"
           L"  --reverse                take the TLS role opposite to the TCP role\n"
           L"  -h, --help               print this and exit\n";
}

bool ParseKsncOptions(const std::vector<std::wstring>& args, KsncOptions* out, std::wstring* error) {
    for (const std::wstring& a : args) {
        if (a == L"--help" || a == L"-h") {
            *out = KsncOptions();
            out->help = true;
            return true;
        }
    }
    KsncOptions o;
    std::vector<std::wstring> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        auto value = [&](const wchar_t* what) -> const std::wstring* {
            if (i + 1 >= args.size()) {
                *error = std::wstring(a) + L" needs " + what;
                return nullptr;
            }
            return &args[++i];
        };
        if (a == L"-l") {
            const std::wstring* v = value(L"a port");
            if (!v) return false;
            if (!ParseNumber(*v, 65535, &o.port) || o.port == 0) {
                *error = L"bad port: " + *v;
                return false;
            }
            o.listen = true;
        } else if (a == L"-a") {
            const std::wstring* v = value(L"a count");
            if (!v) return false;
            if (!ParseNumber(*v, 1000, &o.attempts)) {
                *error = L"bad attempt count: " + *v;
                return false;
            }
        } else if (a == L"-t") {
            const std::wstring* v = value(L"milliseconds");
            if (!v) return false;
            if (!ParseNumber(*v, 0xFFFFFFFEu, &o.idleTimeoutMs)) {
                *error = L"bad time-out: " + *v;
                return false;
            }
        } else if (a == L"-q") {
            o.closeOnEof = true;
        } else if (a == L"-v") {
            o.verbose = true;
        } else if (a == L"-s") {
            o.summary = true;
        } else if (a == L"--quiet") {
            o.quiet = true;
        } else if (a == L"--session") {
            const std::wstring* v = value(L"a session GUID text");
            if (!v) return false;
            if (!IsGuidText(*v)) {
                *error = L"bad session GUID text: " + *v;
                return false;
            }
            o.session = *v;
        } else if (a == L"--transit") {
            const std::wstring* v = value(L"a session GUID");
            if (!v) return false;
            if (!IsGuidText(*v)) {
                *error = L"bad session GUID: " + *v;
                return false;
            }
            o.transit = *v;
        } else if (a == L"--tls") {
            o.tls = true;
        } else if (a == L"--cert" || a == L"--key" || a == L"--chain" || a == L"--ca" || a == L"--crl") {
            const std::wstring* v = value(L"a file");
            if (!v) return false;
            if (v->size() >= 260) {
                *error = L"path too long: " + *v;
                return false;
            }
            std::wstring* target = a == L"--cert"  ? &o.certFile
                                 : a == L"--key"   ? &o.keyFile
                                 : a == L"--chain" ? &o.chainFile
                                 : a == L"--ca"    ? &o.caFile
                                                   : &o.crlFile;
            *target = *v;
            o.tls = true;
        } else if (a == L"--mutual") {
            o.mutualAuth = o.tls = true;
        } else if (a == L"--check-host") {
            o.checkHostName = o.tls = true;
        } else if (a == L"--reverse") {
            o.reverseRole = o.tls = true;
        } else if (!a.empty() && a[0] == L'-') {
            *error = L"unknown option: " + a;
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (!o.session.empty() && o.tls) {
        *error = L"TLS runs on TCP connections only, not on session tunnels";
        return false;
    }
    if (!o.transit.empty()) {
        if (o.listen || !o.session.empty() || o.tls) {
            *error = L"--transit takes no -l, --session or TLS";
            return false;
        }
        if (positional.size() != 1 || !ParseNumber(positional[0], 65535, &o.port) || o.port == 0) {
            *error = L"--transit needs PORT (and no host)";
            return false;
        }
    } else if (o.listen) {
        if (!positional.empty()) {
            *error = L"-l takes no host";
            return false;
        }
    } else if (!o.session.empty()) {
        if (positional.size() != 1 || !ParseNumber(positional[0], 65535, &o.port) || o.port == 0) {
            *error = L"a tunnel connector needs PORT (and no host)";
            return false;
        }
    } else {
        if (positional.size() != 2) {
            *error = L"a connector needs HOST and PORT";
            return false;
        }
        o.host = positional[0];
        if (!ParseNumber(positional[1], 65535, &o.port) || o.port == 0) {
            *error = L"bad port: " + positional[1];
            return false;
        }
    }
    *out = o;
    return true;
}
