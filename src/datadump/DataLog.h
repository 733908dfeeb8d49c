// Per-connection dump of every byte read and written. Until the dump is
// built, the hooks do nothing; callers already call them where they belong.
#pragma once

#include "common/compat.h"

class CDataLog {
public:
    CDataLog() = default;
    virtual ~CDataLog() = default;
    CDataLog(const CDataLog&) = delete;
    CDataLog& operator=(const CDataLog&) = delete;

    void Init() {}
    void Close() {}
    void OnListen(DWORD /*handle*/) {}
    void OnAccept(DWORD /*listenHandle*/, DWORD /*newHandle*/) {}
    void OnNewConnection(DWORD /*handle*/) {}
    void OnConnectionClosed(DWORD /*handle*/) {}
    void LogData(DWORD /*handle*/, DWORD /*direction*/, const void* /*data*/, DWORD /*length*/) {}
};

extern CDataLog g_DataLog;
