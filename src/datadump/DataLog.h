// The network data dump: when "DumpNetworkData" is not 0 as a connection
// starts, every byte read and written on it goes to a file of its own, each
// entry with the time since the connection started. The other subsystems
// only call the hooks.
#pragma once

#include "common/Locks.h"
#include "common/compat.h"
#include "datadump/DumpFormat.h"
#include "logging/RegistryNumber.h"
#include "mvksapi.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

class CDumpWriter;
class CMvLogger;
class IDumpConnectionQueries;

// Where the dump reads its switch and its clocks; tests give their own.
struct DumpEnvironment {
    HKEY root = HKEY_LOCAL_MACHINE;
    std::wstring keyPath = L"Software\\Morvane\\Kestrel 3";
    BOOL(WINAPI* queryFrequency)(LARGE_INTEGER*) = QueryPerformanceFrequency;
    BOOL(WINAPI* queryCounter)(LARGE_INTEGER*) = QueryPerformanceCounter;
    void(WINAPI* systemTime)(LPSYSTEMTIME) = GetSystemTime;
    // Data that may wait for the dump's writer (see DumpWriter.h).
    size_t maxQueuedBytes;
    DumpEnvironment();
};

class CDataLog {
public:
    CDataLog();
    explicit CDataLog(const DumpEnvironment& env);
    // Lets go of a dump logger still held without waiting for its threads (an
    // unload without KsCleanUp must not wait in DllMain): ReleaseLogger first.
    virtual ~CDataLog();
    CDataLog(const CDataLog&) = delete;
    CDataLog& operator=(const CDataLog&) = delete;

    void Init();
    // Writes out and closes every dump file and forgets every connection.
    // Called once no hook can run any more (KsCleanUp, after the managers went).
    void ReleaseLogger();
    // Where addresses and session details come from; null: nowhere.
    void SetConnectionQueries(IDumpConnectionQueries* queries);

    void OnListen(KSHANDLE handle);
    void OnAccept(KSHANDLE listenHandle, KSHANDLE newHandle);
    void OnNewConnection(KSHANDLE handle);
    void OnConnectionClosed(KSHANDLE handle);
    // direction 0: written, otherwise read.
    void LogData(KSHANDLE handle, DWORD direction, const void* data, DWORD length);
    // "DumpNetworkData" as it stands now.
    bool IsEnabled();

    bool HasLogger() const { return m_pDumpLogger.load() != nullptr; }
    // Connections whose dump is open.
    size_t OpenDumps();

private:
    struct DumpRecord {
        DWORD dumpId = 0;
        FILETIME startTime = {};
        LONGLONG startCounter = 0;
    };
    // A start in progress, and what happened to the handle meanwhile.
    enum class Starting { kStarting, kClosed, kListener };

    CMvLogger* EnsureLogger();
    // The time since the record's start, for its next entry.
    dumpformat::Elapsed LogElapsedTime(const DumpRecord& record);
    // The file's name part and header lines, for a start at this UTC time:
    // what the system says of the connection, put into text by dumpformat.
    void Compose(KSHANDLE handle, const SYSTEMTIME& start, std::wstring* namePart, std::vector<std::wstring>* header);
    DWORD QueryConnectionInfo(KSHANDLE handle, DWORD* la, DWORD* lp, DWORD* ra, DWORD* rp);
    DWORD QueryTsSessionInfo(KSHANDLE handle, SessionInfo* info, std::wstring* pipeName);

    const DumpEnvironment m_env;
    // The three maps and the dump ids: shared for the lookups on the data
    // path, exclusive for changes. Never held while a file is written or the
    // connection manager is asked.
    SRWLOCK m_lock = SRWLOCK_INIT;
    std::map<KSHANDLE, DumpRecord> m_connections;
    std::set<KSHANDLE> m_listeners;
    std::map<KSHANDLE, Starting> m_starting;
    DWORD m_nLastDumpId = 0;
    std::atomic<CMvLogger*> m_pDumpLogger{nullptr};
    LONGLONG m_perfFrequency = 0;

    CriticalSection m_csCreate;  // making the logger and its writer
    regnumber::WarnOnce m_dumpWarning;  // "DumpNetworkData" of a wrong type
    // Set before m_pDumpLogger, cleared after it.
    std::atomic<CDumpWriter*> m_pWriter{nullptr};
    SRWLOCK m_queriesLock = SRWLOCK_INIT;  // exclusive to change m_pQueries, shared to use it
    IDumpConnectionQueries* m_pQueries = nullptr;
};

extern CDataLog g_DataLog;
