#include "datadump/DataLog.h"

#include "common/OwnedRegKey.h"
#include "common/OwnedResource.h"
#include "datadump/DumpQueries.h"
#include "datadump/DumpWriter.h"
#include "logging/Logger.h"
#include "logging/MvLogger.h"
#include "logging/RegistryNumber.h"
#include "mvksapi.h"

#include <rpc.h>

#include <cwchar>
#include <new>

CDataLog g_DataLog;

namespace {

const wchar_t kValueName[] = L"DumpNetworkData";
const size_t kUuidUnits = 100;

void FreeRpcString(RPC_WSTR s) { RpcStringFreeW(&s); }
using OwnedRpcString = OwnedResource<NullEmptyTraits<RPC_WSTR, FreeRpcString>>;

// Goes through uintptr_t so that the value has a pointer's full width before the cast, since %p
// takes a pointer from the argument list.
void* AsPointer(KSHANDLE h) { return reinterpret_cast<void*>(static_cast<uintptr_t>(h)); }

// The host program's file name without folder and extension; empty when unknown.
std::wstring ProcessModuleName() {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut, and a cut path would give a wrong name, so it
    // counts as unknown.
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    std::wstring name(path, n);
    size_t slash = name.find_last_of(L'\\');
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    // Searched only after the folder is gone, so a dot in a folder name cannot cut the text.
    // C:\my.app\host.v2.exe becomes host.v2.exe and then host.v2.
    size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos) name.erase(dot);
    return name;
}

// A fresh UUID's text into uuidText (kUuidUnits units); left empty when none could be made.
void MakeUuidText(wchar_t* uuidText) {
    UUID uuid;
    RPC_STATUS rs = UuidCreate(&uuid);
    if (rs != RPC_S_OK && rs != RPC_S_UUID_LOCAL_ONLY) {
        LogMessage(g_pLogger, LOG_ERROR, L"CDataLog::OnNewConnection: Failed to call UuidCreate(). dwLastError=%u",
                   static_cast<DWORD>(rs));
        return;
    }
    RPC_WSTR text = nullptr;
    rs = UuidToStringW(&uuid, &text);
    OwnedRpcString holder(text);
    if (rs == RPC_S_OK && text) {
        wcsncpy(uuidText, reinterpret_cast<const wchar_t*>(text), kUuidUnits - 1);
    } else {
        LogMessage(g_pLogger, LOG_ERROR, L"CDataLog::OnNewConnection: Failed to call UuidToStringW(). dwLastError=%u",
                   static_cast<DWORD>(rs));
    }
}

}  // namespace

// Defined here because the header only forward-declares CDumpWriter and cannot name its constant.
DumpEnvironment::DumpEnvironment() : maxQueuedBytes(CDumpWriter::kDefaultMaxQueuedBytes) {}

CDataLog::CDataLog() = default;

CDataLog::CDataLog(const DumpEnvironment& env) : m_env(env) {}

CDataLog::~CDataLog() {
    // Without ReleaseLogger the writer's thread may still run: leave it all be.
    (void)m_pDumpLogger.exchange(nullptr);
    (void)m_pWriter.exchange(nullptr);
}

// Must run before the hooks, which read m_perfFrequency without a lock. A frequency of 0 makes
// LogElapsedTime measure with the system clock instead.
void CDataLog::Init() {
    LARGE_INTEGER frequency = {};
    if (m_env.queryFrequency(&frequency)) {
        m_perfFrequency = frequency.QuadPart;
    } else {
        m_perfFrequency = 0;
        LogMessage(g_pLogger, LOG_ERROR, L"CDataLog::Init: Failed to call QueryPerformanceFrequency(). dwLastError=%u",
                   GetLastError());
    }
}

void CDataLog::ReleaseLogger() {
    // The logger pointer goes first, as it is the one LogData tests: whoever still sees a logger
    // was not meant to find the writer already gone.
    CMvLogger* logger = m_pDumpLogger.exchange(nullptr);
    CDumpWriter* writer = m_pWriter.exchange(nullptr);
    // The writer finishes what is queued while the logger still holds the files.
    delete writer;
    delete logger;
    // Handles start again from the first after the next KsInit: none may find
    // a record or a listener mark of this run.
    SrwExclusiveGuard lock(&m_lock);
    m_connections.clear();
    m_listeners.clear();
    m_starting.clear();
}

void CDataLog::SetConnectionQueries(IDumpConnectionQueries* queries) {
    // Waits for a query in progress, so the manager can go once this returns.
    SrwExclusiveGuard guard(&m_queriesLock);
    m_pQueries = queries;
}

// The shared lock is held for the whole call, which keeps the query object in place until it
// answers. The called object must not call SetConnectionQueries from here, since that would wait
// for this very lock. With no object set, Compose gets ERROR_NOT_READY and treats it like any
// other failed query.
DWORD CDataLog::QueryConnectionInfo(KSHANDLE handle, DWORD* la, DWORD* lp, DWORD* ra, DWORD* rp) {
    SrwSharedGuard guard(&m_queriesLock);
    if (!m_pQueries) return ERROR_NOT_READY;
    return m_pQueries->GetConnectionInfo(handle, la, lp, ra, rp);
}

DWORD CDataLog::QueryTsSessionInfo(KSHANDLE handle, SessionInfo* info, std::wstring* pipeName) {
    SrwSharedGuard guard(&m_queriesLock);
    if (!m_pQueries) return ERROR_NOT_READY;
    return m_pQueries->GetTsSessionInfo(handle, info, pipeName);
}

bool CDataLog::IsEnabled() {
    HKEY raw = nullptr;
    LONG r = RegOpenKeyExW(m_env.root, m_env.keyPath.c_str(), 0, KEY_READ, &raw);
    if (r != ERROR_SUCCESS) {
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CDataLog::IsEnabled: Failed to call RegOpenKeyExW(). szKeyPath=HKLM\\%s, dwLastError=%u",
                   m_env.keyPath.c_str(), static_cast<DWORD>(r));
        return false;
    }
    OwnedRegKey key(raw);
    regnumber::Reading read = regnumber::Read(key.get(), kValueName);
    if (read.outcome == regnumber::Outcome::Missing) {
        m_dumpWarning.ShouldWarn(read);
        return false;
    }
    if (read.outcome == regnumber::Outcome::Failed) {
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CDataLog::IsEnabled: Failed to call RegQueryValueExW(). szKeyPath=HKLM\\%s, szValueName=%s, "
                   L"dwLastError=%u",
                   m_env.keyPath.c_str(), kValueName, static_cast<DWORD>(read.error));
        return false;
    }
    // A value of another type is absent: off. Said once, not at every connection.
    if (m_dumpWarning.ShouldWarn(read)) {
        wchar_t type[32];
        regnumber::TypeName(read.type, type);
        LogTagged(g_pLogger, L"WARNING",
                  L"CDataLog::IsEnabled: The registry value %s is of type %s (%u bytes), not a REG_DWORD or a "
                  L"decimal REG_SZ: it is ignored, as if it were absent.",
                  kValueName, type, static_cast<unsigned>(read.size));
    }
    return read.outcome == regnumber::Outcome::Number && read.value != 0;
}

// Creates the logger and writer once, on the first connection to be dumped. The pointer is tested
// again under m_csCreate, because another thread may have finished the job while this one waited.
// A failure is not remembered: null comes back and the next connection tries again.
CMvLogger* CDataLog::EnsureLogger() {
    CMvLogger* logger = m_pDumpLogger.load();
    if (logger) return logger;
    CsGuard create(m_csCreate);
    logger = m_pDumpLogger.load();
    if (logger) return logger;

    LoggerSettings settings;
    std::wstring module = ProcessModuleName();
    if (module.empty())
        LogMessage(g_pLogger, LOG_ERROR, L"CDataLog::OnNewConnection: Failed to get process module name.");
    else
        settings.moduleName = module;
    // The dump's writer threads are the files' queue (a bounded one): they
    // write them themselves instead of handing each piece to a writer per file.
    settings.queuedWrites = FALSE;
    logger = CreateLoggerWithSettings(settings);
    CDumpWriter* writer = nullptr;
    if (logger) {
        writer = new (std::nothrow) CDumpWriter(logger, m_env.maxQueuedBytes);
        // Both or neither: a logger without a running writer would let LogData past its first test
        // with nobody to take the data.
        if (!writer || writer->Start() != ERROR_SUCCESS) {
            delete writer;
            writer = nullptr;
            delete logger;
            logger = nullptr;
        }
    }
    if (!logger) {
        LogMessage(g_pLogger, LOG_ERROR, L"CDataLog::OnNewConnection: Failed to initialize CMvLogger.");
        return nullptr;
    }
    // The header of every dump file was built above with the full prefix.
    logger->SetPrefixFlags(0);
    // The writer is stored first, so a thread that sees the logger also finds the writer.
    m_pWriter.store(writer);
    m_pDumpLogger.store(logger);
    return logger;
}

dumpformat::Elapsed CDataLog::LogElapsedTime(const DumpRecord& record) {
    // The counter is used only when the start was read from it too. At 10000000 ticks a second, a
    // start of 50000000 and a reading of 60050000 give 10050000 ticks: 1 second and 50000 ticks
    // over, shown as 1.005000000. If the reading fails now, the entry gets 0 and does not fall
    // back to the clock.
    if (m_perfFrequency != 0 && record.startCounter != 0) {
        LARGE_INTEGER now = {};
        if (!m_env.queryCounter(&now)) {
            LogMessage(g_pLogger, LOG_ERROR,
                       L"CDataLog::LogElapsedTime: Failed to call QueryPerformanceCounter(). dwLastError=%u",
                       GetLastError());
            return dumpformat::Elapsed();
        }
        return dumpformat::FromCounter(record.startCounter, now.QuadPart, m_perfFrequency);
    }
    ULARGE_INTEGER start;
    start.LowPart = record.startTime.dwLowDateTime;
    start.HighPart = record.startTime.dwHighDateTime;
    // A start time of 0 means that its conversion failed, so there is nothing to measure from.
    // Otherwise the difference is in 100 ns units: 25000000 of them give 2 seconds and 500000000
    // nanoseconds.
    if (start.QuadPart != 0) {
        SYSTEMTIME st;
        m_env.systemTime(&st);
        FILETIME ft;
        if (!SystemTimeToFileTime(&st, &ft)) {
            LogMessage(g_pLogger, LOG_ERROR,
                       L"CDataLog::LogElapsedTime: Failed to call SystemTimeToFileTime(). dwLastError=%u",
                       GetLastError());
            return dumpformat::Elapsed();
        }
        ULARGE_INTEGER now;
        now.LowPart = ft.dwLowDateTime;
        now.HighPart = ft.dwHighDateTime;
        return dumpformat::FromFileTimes(start.QuadPart, now.QuadPart);
    }
    return dumpformat::Elapsed();
}

void CDataLog::OnListen(KSHANDLE handle) {
    SrwExclusiveGuard lock(&m_lock);
    try {
        // Running out of memory loses only the mark. The exception must not leave the hook, and
        // the clean-up below still has to run.
        m_listeners.insert(handle);
    } catch (const std::exception&) {
    }
    // Its connected event may have come before the listen returned: such a
    // dump is no connection's, and goes.
    auto it = m_connections.find(handle);
    if (it != m_connections.end()) {
        DWORD dumpId = it->second.dumpId;
        m_connections.erase(it);
        if (CDumpWriter* writer = m_pWriter.load()) writer->Discard(dumpId);
    }
    // A start in progress on another thread cannot be undone from here. The mark tells
    // OnNewConnection to drop it when it takes the lock again.
    auto s = m_starting.find(handle);
    if (s != m_starting.end()) s->second = Starting::kListener;
}

void CDataLog::OnAccept(KSHANDLE listenHandle, KSHANDLE newHandle) {
    {
        // The lock ends with this block because OnNewConnection takes it again, and an SRW lock
        // cannot be taken twice by one thread.
        SrwSharedGuard lock(&m_lock);
        if (m_listeners.count(listenHandle) == 0) return;
    }
    // An accepted TCP connection fires no connected event: its dump starts here.
    OnNewConnection(newHandle);
}

void CDataLog::OnNewConnection(KSHANDLE handle) {
    if ((handle & (TCP_HANDLE_FLAG | TUNNEL_HANDLE_FLAG)) == 0) return;
    {
        SrwSharedGuard lock(&m_lock);
        if (m_listeners.count(handle) || m_connections.count(handle) || m_starting.count(handle)) return;
    }
    if (!IsEnabled()) return;
    CMvLogger* logger = EnsureLogger();
    if (!logger) return;
    {
        SrwExclusiveGuard lock(&m_lock);
        if (m_listeners.count(handle) || m_connections.count(handle) || m_starting.count(handle)) return;
        try {
            m_starting[handle] = Starting::kStarting;
        } catch (const std::exception&) {
            return;
        }
    }

    DumpRecord record;
    if (m_perfFrequency != 0) {
        LARGE_INTEGER counter = {};
        if (m_env.queryCounter(&counter))
            record.startCounter = counter.QuadPart;
        else
            LogMessage(g_pLogger, LOG_ERROR,
                       L"CDataLog::OnNewConnection: Failed to call QueryPerformanceCounter(). dwLastError=%u",
                       GetLastError());
    }
    SYSTEMTIME st = {};
    m_env.systemTime(&st);
    if (!SystemTimeToFileTime(&st, &record.startTime)) {
        record.startTime = FILETIME{};
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CDataLog::OnNewConnection: Failed to call SystemTimeToFileTime(). dwLastError=%u", GetLastError());
    }

    std::wstring namePart;
    std::vector<std::wstring> header;
    bool composed = true;
    try {
        Compose(handle, st, &namePart, &header);
    } catch (const std::exception&) {
        composed = false;
    }

    SrwExclusiveGuard lock(&m_lock);
    auto s = m_starting.find(handle);
    Starting outcome = s == m_starting.end() ? Starting::kListener : s->second;
    if (s != m_starting.end()) m_starting.erase(s);
    CDumpWriter* writer = m_pWriter.load();
    if (!composed || outcome == Starting::kListener || !writer) return;
    record.dumpId = ++m_nLastDumpId;
    // Queued before the record can be found, so no entry comes before the header.
    writer->Open(record.dumpId, namePart, std::move(header));
    if (outcome == Starting::kClosed) {
        // Closed while its dump was being started.
        writer->Close(record.dumpId, LogElapsedTime(record));
        return;
    }
    try {
        m_connections[handle] = record;
    } catch (const std::exception&) {
        writer->Close(record.dumpId, LogElapsedTime(record));
    }
}

void CDataLog::Compose(KSHANDLE handle, const SYSTEMTIME& start, std::wstring* namePart,
                       std::vector<std::wstring>* header) {
    dumpformat::HeaderFacts facts;
    facts.start = start;
    facts.handle = handle;
    facts.tcp = (handle & TCP_HANDLE_FLAG) != 0;
    wchar_t uuidText[kUuidUnits] = {};
    MakeUuidText(uuidText);
    facts.uuid = {uuidText, kUuidUnits};

    SessionInfo info = {};
    info.SessionId = dumpformat::kNoSession;
    std::wstring pipeName;
    if (facts.tcp) {
        DWORD code = QueryConnectionInfo(handle, &facts.localAddress, &facts.localPort, &facts.remoteAddress,
                                         &facts.remotePort);
        facts.addressesKnown = code == ERROR_SUCCESS;
        if (!facts.addressesKnown)
            LogMessage(g_pLogger, LOG_ERROR,
                       L"CDataLog::OnNewConnection: Failed to call g_pConnMgr->GetConnectionInfo(). hConnection=%#p, "
                       L"dwLastError=%u",
                       AsPointer(handle), code);
    } else {
        DWORD code = QueryTsSessionInfo(handle, &info, &pipeName);
        facts.sessionKnown = code == ERROR_SUCCESS;
        if (!facts.sessionKnown)
            LogMessage(g_pLogger, LOG_ERROR,
                       L"CDataLog::OnNewConnection: Failed to call g_pConnMgr->GetTsSessionInfo(). hConnection=%#p, "
                       L"dwLastError=%u",
                       AsPointer(handle), code);
        facts.sessionId = info.SessionId;
        facts.pipeName = {pipeName.c_str(), pipeName.size()};
        facts.user = {info.UserName, ARRAYSIZE(info.UserName)};
        facts.computer = {info.ComputerName, ARRAYSIZE(info.ComputerName)};
    }

    WCHAR line[dumpformat::kHeaderLineUnits];
    for (size_t i = 0, n = dumpformat::HeaderLineCount(facts); i < n; ++i) {
        const size_t units = dumpformat::HeaderLine(facts, i, line);
        header->emplace_back(line, units);
    }
    WCHAR name[dumpformat::kNamePartUnits];
    const size_t units = dumpformat::NamePart(facts, name);
    namePart->assign(name, units);
}

void CDataLog::OnConnectionClosed(KSHANDLE handle) {
    DumpRecord record;
    {
        SrwExclusiveGuard lock(&m_lock);
        // A listener has no dump to close. Removing its mark lets the same handle value be dumped
        // if it returns as a connection.
        if (m_listeners.erase(handle) != 0) return;
        auto s = m_starting.find(handle);
        if (s != m_starting.end()) {
            // Only a plain start becomes kClosed. A kListener mark stays, as that start must be
            // dropped, not closed.
            if (s->second == Starting::kStarting) s->second = Starting::kClosed;
            return;
        }
        auto it = m_connections.find(handle);
        if (it == m_connections.end()) return;
        // Copied before the erase, which destroys the map's own record, so that the elapsed time
        // can be worked out after the lock is released.
        record = it->second;
        m_connections.erase(it);
    }
    // Only the caller that removed the record gets here: one "CONNECTION CLOSED".
    if (CDumpWriter* writer = m_pWriter.load()) writer->Close(record.dumpId, LogElapsedTime(record));
}

void CDataLog::LogData(KSHANDLE handle, DWORD direction, const void* data, DWORD length) {
    // Costs one atomic read and no lock as long as no connection has been dumped.
    if (!m_pDumpLogger.load()) return;
    // Null with length 0 passes as an empty entry. Null with a length has no bytes to copy.
    if (data == nullptr && length != 0) return;
    DumpRecord record;
    {
        SrwSharedGuard lock(&m_lock);
        auto it = m_connections.find(handle);
        // No record means the switch was off at the start, the start is still in progress, or the
        // handle is closed or a listener.
        if (it == m_connections.end()) return;
        record = it->second;
    }
    if (CDumpWriter* writer = m_pWriter.load()) writer->Data(record.dumpId, direction, LogElapsedTime(record), data, length);
}

// Starts in progress are not counted, since their records are not in m_connections yet.
size_t CDataLog::OpenDumps() {
    SrwSharedGuard lock(&m_lock);
    return m_connections.size();
}
