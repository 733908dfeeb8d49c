#include "logging/LogCleanup.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace logcleanup {

namespace {

unsigned long long ToNumber(const FILETIME& ft) {
    return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The folder ends in a backslash (or is empty: the current directory).
std::wstring Joined(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') return folder + name;
    return folder + L"\\" + name;
}

void ForEachFile(const std::wstring& pattern, const std::function<void(const WIN32_FIND_DATAW&)>& fn) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        // Regular files only: a link is neither deleted nor counted.
        if (!(fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) fn(fd);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

}  // namespace

void DeleteOldRotatedFiles(const std::wstring& folder, const std::wstring& module, const FILETIME& now) {
    unsigned long long limit = ToNumber(now);
    // A clock below the age limit would make the unsigned subtraction wrap to a huge limit, and
    // every file would look old.
    if (limit < kMaxRotatedAge) return;
    limit -= kMaxRotatedAge;
    std::vector<std::wstring> old;
    ForEachFile(Joined(folder, L"*-" + module + L"-*).txt"), [&](const WIN32_FIND_DATAW& fd) {
        if (ToNumber(fd.ftLastWriteTime) < limit) old.push_back(fd.cFileName);
    });
    for (const std::wstring& name : old) DeleteFileW(Joined(folder, name).c_str());
}

void CapFileCount(const std::wstring& folder, const std::wstring& module, const std::wstring& filePrefix,
                  unsigned maxFiles) {
    const std::wstring own = filePrefix.empty() ? module : filePrefix + L"-" + module;
    struct Entry {
        unsigned long long created;
        std::wstring name;
    };
    std::vector<Entry> files;
    ForEachFile(Joined(folder, L"*-" + module + L"-*.txt"), [&](const WIN32_FIND_DATAW& fd) {
        std::wstring name = fd.cFileName;
        if (name.find(module) == std::wstring::npos) return;
        // A name that starts with the logger's own prefix and module is not counted.
        if (name.rfind(own) == 0) return;
        files.push_back({ToNumber(fd.ftCreationTime), name});
    });
    // Oldest first; equal times keep the listing order.
    std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.created < b.created; });
    size_t count = files.size();
    // With 5 files and maxFiles 3 it goes through three and stops at 2, which leaves a place for a
    // new file. The bound on i ends the loop when maxFiles is 0, since count >= 0 always holds.
    for (size_t i = 0; count >= maxFiles && i < files.size(); ++i, --count)
        DeleteFileW(Joined(folder, files[i].name).c_str());
}

}  // namespace logcleanup
