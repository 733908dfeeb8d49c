// The dump files of this process in the prefix's log folder, read back as
// lines: the logger's header line, then each line with the blanks of the
// common prefix width taken off (and checked).
#pragma once

#include "logging/LogTestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dumptest {

// This process's dump files whose name part matches namePattern (such as
// L"tcp_*"), full paths, sorted.
inline std::vector<std::wstring> DumpFiles(const std::wstring& module, const std::wstring& namePattern) {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const std::wstring folder = logtest::LogFolder();
    std::vector<std::wstring> out;
    for (const std::wstring& n : logtest::List(folder + namePattern + L"-" + module + L"-" + std::to_wstring(session) +
                                               L"-" + std::to_wstring(GetCurrentProcessId()) + L"_*.txt"))
        out.push_back(folder + n);
    return out;
}

inline void DeleteDumpFiles(const std::wstring& module) {
    for (const wchar_t* pattern : {L"tcp_*", L"ts_*"})
        for (const std::wstring& f : DumpFiles(module, pattern)) DeleteFileW(f.c_str());
}

inline std::wstring BaseName(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

struct DumpFile {
    std::vector<BYTE> bytes;
    std::wstring header;  // the logger's header line, without its line ends
    size_t width = 0;     // blanks before every dump line
    std::vector<std::wstring> lines;  // the dump lines without those blanks
    bool wellFormed = false;
    std::string problem;

    // Index of the first line equal to text at or after from, or lines.size().
    size_t Find(const std::wstring& text, size_t from = 0) const {
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i] == text) return i;
        return lines.size();
    }
    size_t Count(const std::wstring& suffix) const {
        size_t n = 0;
        for (const std::wstring& l : lines)
            if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
        return n;
    }
};

// CR LF, header line, CR LF, then dump lines each ended by CR LF.
inline DumpFile ReadDump(const std::wstring& path) {
    DumpFile d;
    d.bytes = logtest::ReadBytes(path);
    const std::wstring text = logtest::FromUtf16Le(d.bytes);
    if (text.compare(0, 2, L"\r\n") != 0) {
        d.problem = "no header";
        return d;
    }
    size_t end = text.find(L"\r\n", 2);
    if (end == std::wstring::npos) {
        d.problem = "header not ended";
        return d;
    }
    d.header = text.substr(2, end - 2);
    // The header's prefix was padded to the common width of that moment.
    size_t build = d.header.find(L"Build ");
    if (build == std::wstring::npos || d.header.find(L"[SERVICE]: ") == std::wstring::npos) {
        d.problem = "header without its prefix";
        return d;
    }
    d.width = build;
    const std::wstring blanks(d.width, L' ');
    for (size_t at = end + 2; at < text.size();) {
        size_t next = text.find(L"\r\n", at);
        if (next == std::wstring::npos) {
            d.problem = "last line not ended";
            return d;
        }
        std::wstring line = text.substr(at, next - at);
        if (line.compare(0, d.width, blanks) != 0) {
            d.problem = "line without the prefix blanks: " + logtest::Narrow(line);
            return d;
        }
        d.lines.push_back(line.substr(d.width));
        at = next + 2;
    }
    d.wellFormed = true;
    return d;
}

// Lines as text for failure messages.
inline std::string Describe(const DumpFile& d) {
    std::string s = d.problem + " [" + logtest::Narrow(d.header) + "]";
    for (const std::wstring& l : d.lines) s += "\n  |" + logtest::Narrow(l);
    return s;
}

// An entry line: the elapsed time left in 30 columns, then the text. True
// when the time has the form seconds, '.', nine digits.
inline bool IsEntry(const std::wstring& line, const std::wstring& text, double* seconds = nullptr) {
    if (line.size() != 30 + text.size() || line.compare(30, text.size(), text) != 0) return false;
    std::wstring t = line.substr(0, 30);
    size_t dot = t.find(L'.');
    if (dot == std::wstring::npos || dot == 0 || dot + 10 > t.size()) return false;
    for (size_t i = 0; i < dot + 10; ++i)
        if (i != dot && (t[i] < L'0' || t[i] > L'9')) return false;
    for (size_t i = dot + 10; i < 30; ++i)
        if (t[i] != L' ') return false;
    if (seconds) *seconds = _wtof(t.substr(0, dot + 10).c_str());
    return true;
}

// The bytes of every entry of one direction (L"READ" or L"WRITE"), in file
// order, read back from the entries' hex lines.
inline std::string EntryBytes(const DumpFile& d, const std::wstring& direction) {
    std::string out;
    const std::wstring tag = direction + L"\t";
    for (size_t i = 0; i < d.lines.size(); ++i) {
        const std::wstring& l = d.lines[i];
        if (l.size() <= 30 || l.compare(30, tag.size(), tag) != 0) continue;
        for (size_t j = i + 1; j < d.lines.size() && !d.lines[j].empty(); ++j) {
            const std::wstring& hex = d.lines[j];
            for (size_t at = 0; at + 2 < hex.size() && at < 48 && hex[at] != L' '; at += 3)
                out += static_cast<char>(wcstoul(hex.substr(at, 2).c_str(), nullptr, 16));
        }
    }
    return out;
}

}  // namespace dumptest
