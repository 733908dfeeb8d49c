// The dump on a disk that fills up and frees again: a tmpfs of 1 MiB that
// full_disk.sh mounts for this process alone and names in
// MVKSAPI_FULL_DISK_DIR. A dump writer thread's lines are driven here one
// entry at a time, as its thread writes them. What the disk does not take is
// left out of the file whole, counted, and marked NOT DUMPED before the next
// entry once the disk takes bytes again; the failure is logged once.
#include "DumpFiles.h"

#include "datadump/DumpLines.h"
#include "helpers/SessionLogCapture.h"
#include "logging/LogTestLogger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using dumptest::DumpFile;

namespace {

// Takes what is left of the disk, to the last byte, until it goes.
class Filler {
public:
    explicit Filler(const std::wstring& folder) : m_path(folder + L"filler.bin") {
        m_file = CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_file == INVALID_HANDLE_VALUE) return;
        std::vector<char> chunk(65536, 'f');
        // Each size until the disk refuses it; at most the disk's 1 MiB in all.
        for (DWORD size : {65536u, 4096u, 1u}) {
            for (int i = 0; i < (2 << 20); ++i) {
                DWORD written = 0;
                if (!WriteFile(m_file, chunk.data(), size, &written, nullptr) || written < size) break;
                m_bytes += written;
                if (m_bytes > (2u << 20)) return;  // not the small disk it should be
            }
        }
        m_full = true;
    }
    ~Filler() {
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
        DeleteFileW(m_path.c_str());
    }
    bool Full() const { return m_full; }

private:
    std::wstring m_path;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    size_t m_bytes = 0;
    bool m_full = false;
};

dumpformat::Elapsed At(ULONGLONG seconds) {
    dumpformat::Elapsed e;
    e.seconds = seconds;
    return e;
}

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("MVKSAPI_FULL_DISK_DIR");
        if (dir == nullptr || *dir == 0) GTEST_SKIP() << "run by full_disk.sh, which mounts the small disk";
        folder = std::wstring(dir, dir + std::strlen(dir));
        if (folder.back() != L'\\') folder += L'\\';
        // The disk's root is a mount point, which the logger takes for a
        // link: the dump's folder is two levels below it, as the log folder
        // is below the company folder.
        folder += L"Morvane\\Kestrel 3\\";
        g_pLogger = &capture;
        LoggerSettings s = logtest::SettingsFor(L"fulldisk", key);
        s.queuedWrites = FALSE;  // as the dump's own logger
        logger.reset(new CMvLogger(folder, s.defaultMaxFileSize));
        logger->Configure(s);
        logger->SetPrefixFlags(0);
        lines.reset(new CDumpLines(logger.get()));
        lines->BeginBatch();
    }
    void TearDown() override {
        lines.reset();
        logger.reset();
        g_pLogger = nullptr;
        for (const std::wstring& n : logtest::List(folder + L"*.txt")) DeleteFileW((folder + n).c_str());
    }
    // One item as its writer thread takes it, written out at once.
    void Write(DumpItem::Kind kind, ULONGLONG seconds, const std::string& data = "") {
        DumpItem item;
        item.kind = kind;
        item.dumpId = 1;
        item.at = At(seconds);
        if (kind == DumpItem::Kind::kOpen) {
            item.name = L"ts_fulldisk";
            item.header = {L"HEADER"};
        }
        if (!data.empty()) {
            item.length = static_cast<DWORD>(data.size());
            item.data = OwnedMalloc(data.size());
            std::memcpy(item.data.get(), data.data(), data.size());
        }
        lines->Write(item);
        lines->Flush();
    }
    std::string Entry(size_t n, char c) { return std::string(n, c); }
    // The dump's one file, read back once the logger let go of it.
    DumpFile Finish() {
        lines.reset();
        logger.reset();
        std::vector<std::wstring> files = logtest::List(folder + L"ts_fulldisk-*.txt");
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) return DumpFile();
        DumpFile d = dumptest::ReadDump(folder + files[0]);
        EXPECT_TRUE(d.wellFormed) << dumptest::Describe(d);
        return d;
    }
    size_t ErrorsStarting(const std::wstring& prefix) {
        size_t n = 0;
        for (const SessionLogCapture::Line& l : capture.Lines())
            n += (l.level == LOG_ERROR && l.text.rfind(prefix, 0) == 0) ? 1 : 0;
        return n;
    }
    size_t Entries(const DumpFile& d, const std::wstring& text) {
        size_t n = 0;
        for (const std::wstring& l : d.lines) n += dumptest::IsEntry(l, text) ? 1 : 0;
        return n;
    }

    std::wstring folder;
    logtest::PrivateLevelKey key{L"fulldisk"};
    SessionLogCapture capture;
    logtest::LoggerPtr logger;
    std::unique_ptr<CDumpLines> lines;
};

const wchar_t kFailed[] = L"CDumpLines::Flush: a write to the dump ";
const wchar_t kEndedUnmarked[] = L"CDumpLines::Write: the dump ";

// Three entries reach the disk, four (of 1000 bytes each, far more than the
// last page's slack) find it full, two more reach it once it has room again.
TEST_F(FullDisk, WhatTheDiskDidNotTakeIsMarkedOnceItTakesBytesAgain) {
    Write(DumpItem::Kind::kOpen, 0);
    std::string reached;
    for (ULONGLONG t = 1; t <= 3; ++t) {
        const std::string a = Entry(300, static_cast<char>('a' + t));
        Write(DumpItem::Kind::kData, t, a);
        reached += a;
    }
    {
        Filler filler(folder);
        ASSERT_TRUE(filler.Full());
        for (ULONGLONG t = 4; t <= 7; ++t) Write(DumpItem::Kind::kData, t, Entry(1000, 'x'));
        EXPECT_EQ(ErrorsStarting(kFailed), 1u) << "logged once, not per write";
    }
    for (ULONGLONG t = 8; t <= 9; ++t) {
        const std::string c = Entry(50, static_cast<char>('k' + t));
        Write(DumpItem::Kind::kData, t, c);
        reached += c;
    }
    Write(DumpItem::Kind::kClose, 10);
    DumpFile d = Finish();
    ASSERT_TRUE(d.wellFormed);
    EXPECT_EQ(Entries(d, L"WRITE\t300 bytes"), 3u);
    EXPECT_EQ(Entries(d, L"WRITE\t1000 bytes"), 0u) << "no part of a failed write stays in the file";
    EXPECT_EQ(Entries(d, L"WRITE\t50 bytes"), 2u);
    const std::wstring mark = std::wstring(L"4.000000000") + std::wstring(19, L' ') + L"NOT DUMPED\t4 entries, 4000 bytes";
    const size_t at = d.Find(mark);
    ASSERT_LT(at, d.lines.size()) << dumptest::Describe(d);
    EXPECT_EQ(d.Find(mark, at + 1), d.lines.size()) << "marked once";
    // After the entries that reached the disk, before the next one.
    ASSERT_GE(at, 2u);
    EXPECT_TRUE(dumptest::IsEntry(d.lines[at + 2], L"WRITE\t50 bytes")) << dumptest::Describe(d);
    EXPECT_EQ(dumptest::EntryBytes(d, L"WRITE"), reached);
    EXPECT_TRUE(dumptest::IsEntry(d.lines.back(), L"CONNECTION CLOSED"));
    EXPECT_EQ(ErrorsStarting(kFailed), 1u);
    EXPECT_EQ(ErrorsStarting(kEndedUnmarked), 0u);
}

// The dump ends while the disk is still full: nothing can mark the gap, so
// the log says what it held; the file keeps what reached it, whole. One-byte
// entries take what the file's last page has left, until one does not fit;
// the close (with its mark) needs more than that one.
TEST_F(FullDisk, ADumpThatEndsOnAFullDiskSaysSoInTheLog) {
    Write(DumpItem::Kind::kOpen, 0);
    std::string reached = Entry(300, 'a');
    Write(DumpItem::Kind::kData, 1, reached);
    {
        Filler filler(folder);
        ASSERT_TRUE(filler.Full());
        ULONGLONG t = 2;
        for (; t < 200 && ErrorsStarting(kFailed) == 0; ++t) {
            const std::string one(1, static_cast<char>('0' + t % 10));
            Write(DumpItem::Kind::kData, t, one);
            if (ErrorsStarting(kFailed) == 0) reached += one;
        }
        ASSERT_EQ(ErrorsStarting(kFailed), 1u);
        Write(DumpItem::Kind::kData, t, Entry(1000, 'x'));
        Write(DumpItem::Kind::kClose, t + 1);
    }
    DumpFile d = Finish();
    ASSERT_TRUE(d.wellFormed);
    EXPECT_EQ(dumptest::EntryBytes(d, L"WRITE"), reached);
    EXPECT_EQ(d.Count(L"CONNECTION CLOSED"), 0u);
    EXPECT_EQ(d.Count(L" bytes"), reached.size() - 300 + 1) << "no mark, and no entry the disk did not take";
    EXPECT_EQ(ErrorsStarting(kFailed), 1u);
    ASSERT_EQ(ErrorsStarting(kEndedUnmarked), 1u);
    size_t told = 0;
    for (const SessionLogCapture::Line& l : capture.Lines())
        told += l.text.find(L": 2 entries, 1001 bytes are not dumped and not marked as such") != std::wstring::npos;
    EXPECT_EQ(told, 1u);
}

}  // namespace
