/*
 * Turns configuration text into ServiceSession records. LoadSessionFile splits a file into lines
 * and hands each one that isn't blank or a comment to ParseSessionText, which splits it at commas
 * and checks the fields. Failures come back as false with a message in *error.
 */
#include "SessionText.h"

#include <rpc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one, so field positions
// never shift.
std::vector<std::wstring> Split(const std::wstring& text, wchar_t sep) {
    std::vector<std::wstring> parts;
    std::wstring cur;
    for (wchar_t c : text) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// Base 0 lets the prefix choose: "16" and "0x10" give 16, "010" gives 8. Trailing characters such
// as in "12x" are refused, and *out is then left alone.
bool ParseNumber(const std::wstring& text, DWORD* out) {
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    unsigned long v = wcstoul(text.c_str(), &end, 0);
    if (*end != 0) return false;
    *out = static_cast<DWORD>(v);
    return true;
}

std::wstring Trim(const std::wstring& s) {
    size_t a = s.find_first_not_of(L" \t\r\n");
    if (a == std::wstring::npos) return L"";
    size_t b = s.find_last_not_of(L" \t\r\n");
    return s.substr(a, b - a + 1);
}

}  // namespace

bool ParseGuid(const std::wstring& text, GUID* out) {
    std::wstring t = Trim(text);
    // Braces come off only as a pair, so the text has at least two characters here.
    if (!t.empty() && t.front() == L'{' && t.back() == L'}') t = t.substr(1, t.size() - 2);
    return UuidFromStringW(reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(t.c_str())), out) == RPC_S_OK;
}

std::wstring GuidText(const GUID& g) {
    wchar_t text[40];
    _snwprintf(text, 40, L"%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g.Data1),
               g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
               g.Data4[7]);
    // The text takes 36 characters, which fits; _snwprintf adds no terminator when it fills the
    // buffer, so one is set anyway.
    text[39] = 0;
    return text;
}

bool ParseSessionText(const std::wstring& text, ServiceSession* out, std::wstring* error) {
    std::vector<std::wstring> f = Split(Trim(text), L',');
    if (f.size() < 4 || f.size() > 7) {
        *error = L"want guid,sessionId,user,computer[,kind[,tag[,rdp]]]";
        return false;
    }
    ServiceSession s;
    memset(&s.payload, 0, sizeof(s.payload));
    // Defaults for the optional fields: a line with only four fields gives kind 1, tag 0 and no
    // rdp.
    DWORD kind = 1, tag = 0, rdp = 0;
    if (!ParseGuid(f[0], &s.payload.SessionGuid)) {
        *error = L"bad guid";
        return false;
    }
    if (!ParseNumber(f[1], &s.payload.SessionId) || (f.size() > 4 && !ParseNumber(f[4], &kind)) ||
        (f.size() > 5 && !ParseNumber(f[5], &tag)) || (f.size() > 6 && !ParseNumber(f[6], &rdp))) {
        *error = L"bad number";
        return false;
    }
    // Keeps the wcscpy calls below in bounds, provided UserName has room for 257 characters and
    // ComputerName for 16, terminators included.
    if (f[2].size() > 256 || f[3].size() > 15) {
        *error = L"name too long";
        return false;
    }
    wcscpy(s.payload.UserName, f[2].c_str());
    wcscpy(s.payload.ComputerName, f[3].c_str());
    s.payload.Kind = kind;
    s.payload.Tag = tag;
    s.rdp = rdp != 0;
    *out = s;
    return true;
}

bool LoadSessionFile(const std::wstring& path, std::vector<ServiceSession>* out, std::wstring* error) {
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) {
        *error = L"cannot open " + path;
        return false;
    }
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.append(buf, n);
    fclose(f);
    std::wstring text(bytes.begin(), bytes.end());  // ASCII config
    int lineNo = 0;
    for (const std::wstring& raw : Split(text, L'\n')) {
        ++lineNo;
        std::wstring line = Trim(raw);
        if (line.empty() || line[0] == L'#') continue;
        ServiceSession s;
        if (!ParseSessionText(line, &s, error)) {
            *error = L"line " + std::to_wstring(lineNo) + L": " + *error;
            return false;
        }
        // Appended as it goes: earlier contents of *out stay, and so do sessions read before a
        // failing line.
        out->push_back(s);
    }
    return true;
}
