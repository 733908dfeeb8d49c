// The log line prefix from any flags, clock readings, ids, tag, width and
// buffer capacity: the units written are exactly the fields printf makes
// with the formats of the line ("%.4d.%.2d.%.2d ", "%.2d:%.2d:%.2d.%.3d ",
// "(%+03d:%02d) ", "[%u] ", "[%s]", ": "), padded with blanks to the
// width, cut to what the capacity holds, and always terminated inside it.
//
// Input: flags (4 bytes), local and UTC clock (16 bytes each, SYSTEMTIME
// layout), process id, thread id (4 bytes each), width, capacity (2 bytes
// each), tag present (1 byte, odd: yes), then the tag as UTF-16LE units.
#include "FuzzInput.h"
#include "logging/LineFormat.h"

#include <cstdarg>
#include <string>

using namespace lineprefix;

namespace {

SYSTEMTIME Clock(FuzzInput* in) {
    SYSTEMTIME t;
    t.wYear = in->Word();
    t.wMonth = in->Word();
    t.wDayOfWeek = in->Word();
    t.wDay = in->Word();
    t.wHour = in->Word();
    t.wMinute = in->Word();
    t.wSecond = in->Word();
    t.wMilliseconds = in->Word();
    return t;
}

void Printf(std::u16string* out, const char* format, ...) {
    char buf[128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    FUZZ_CHECK(n > 0 && n < static_cast<int>(sizeof(buf)));
    for (int i = 0; i < n; ++i) out->push_back(static_cast<char16_t>(static_cast<unsigned char>(buf[i])));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const DWORD flags = in.Dword();
    const SYSTEMTIME local = Clock(&in);
    const SYSTEMTIME utc = Clock(&in);
    const DWORD processId = in.Dword();
    const DWORD threadId = in.Dword();
    const size_t width = in.Word() % 8192;
    const size_t capacity = in.Word() % 8192;
    const bool hasTag = in.Byte() % 2 == 1;
    size_t n = 0;
    const uint8_t* rest = in.Rest(&n);
    std::u16string tagText;
    for (size_t i = 0; i + 1 < n; i += 2) {
        const char16_t c = static_cast<char16_t>(rest[i] | rest[i + 1] << 8);
        if (c == 0) break;
        tagText.push_back(c);
    }
    Exact<WCHAR> tag(tagText.size() + 1);
    if (!tagText.empty()) std::memcpy(tag.get(), tagText.data(), tagText.size() * sizeof(WCHAR));
    tag.get()[tagText.size()] = 0;

    std::u16string want;
    if (flags & kDate) Printf(&want, "%.4d.%.2d.%.2d ", local.wYear, local.wMonth, local.wDay);
    if (flags & kTime)
        Printf(&want, "%.2d:%.2d:%.2d.%.3d ", local.wHour, local.wMinute, local.wSecond, local.wMilliseconds);
    if (flags & kUtcOffset) {
        const int offset = UtcOffsetMinutes(local, utc);
        Printf(&want, "(%+03d:%02d) ", offset / 60, std::abs(offset % 60));
    }
    if (flags & kProcessId) Printf(&want, "[%u] ", processId);
    if (flags & kThreadId) Printf(&want, "[%u] ", threadId);
    if ((flags & kTag) && hasTag) want += u"[" + tagText + u"]";
    if (!want.empty()) want += u": ";
    if (want.size() < width) want.append(width - want.size(), u' ');
    if (capacity == 0)
        want.clear();
    else if (want.size() > capacity - 1)
        want.resize(capacity - 1);

    Exact<WCHAR> out(capacity);
    Writer w(out.get(), capacity);
    WriteFields(&w, flags, hasTag ? tag.get() : nullptr, local, utc, processId, threadId);
    PadTo(&w, width);
    FUZZ_CHECK(w.Length() == want.size());
    if (capacity > 0) FUZZ_CHECK(out.get()[w.Length()] == 0);
    FUZZ_CHECK(std::u16string(out.get(), w.Length()) == want);
    return 0;
}
