// Which version of a certificate, key or list file a path names right now.
#include "common/OwnedHandle.h"
#include "tcp/SslInternal.h"

namespace ssltls {

bool FileIdentity::operator==(const FileIdentity& o) const {
    return size == o.size && created == o.created && lastWrite == o.lastWrite && changed == o.changed;
}

bool ReadFileIdentity(const std::string& path, FileIdentity* out) {
    std::wstring wide = Utf8ToWide(path);
    if (wide.empty()) return false;
    // The sharing of the C runtime's fopen, which OpenSSL opens the file with:
    // a file that OpenSSL could not open does not open here either.
    OwnedHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    // Not GetFileInformationByHandle: its volume serial number costs 0.5 ms
    // under Wine, more than the rest of the lookup.
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof(basic)) ||
        !GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof(standard)))
        return false;
    out->size = static_cast<ULONGLONG>(standard.EndOfFile.QuadPart);
    out->created = static_cast<ULONGLONG>(basic.CreationTime.QuadPart);
    out->lastWrite = static_cast<ULONGLONG>(basic.LastWriteTime.QuadPart);
    // Set by every write and rename, and not by a program that puts the last
    // write time back.
    out->changed = static_cast<ULONGLONG>(basic.ChangeTime.QuadPart);
    return true;
}

}  // namespace ssltls
