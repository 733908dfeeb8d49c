// The bytes a channel has queued for writing and not yet written, and the
// events its senders wait on. Each event changes only when its state does:
// a set or a reset is a kernel round trip, not paid once per message.
#pragma once

#include "common/Locks.h"
#include "common/OwnedHandle.h"

class CSendBudget {
public:
    explicit CSendBudget(DWORD limit);
    CSendBudget(const CSendBudget&) = delete;
    CSendBudget& operator=(const CSendBudget&) = delete;

    // Whether both events were made.
    bool IsValid() const { return m_hRoom && m_hDrained; }
    // Counted before the writer can take the record.
    void Add(DWORD bytes);
    // Bytes left the queue, written or lost with a broken channel.
    void Take(DWORD bytes);
    bool HasRoom();
    DWORD Queued();
    // Set exactly while fewer than the limit's bytes are queued.
    HANDLE RoomEvent() const { return m_hRoom.get(); }
    // Set once nothing is queued or unwritten, for a waiter that holds a
    // watch (WatchDrained, then UnwatchDrained once done): without one it is
    // left alone, so a queue that empties after every message pays no reset
    // and set of it each time.
    HANDLE WatchDrained();
    void UnwatchDrained();

private:
    const DWORD m_limit;
    CriticalSection m_cs;
    DWORD m_cbQueued = 0;
    OwnedHandle m_hRoom;
    bool m_bRoomSet = true;
    OwnedHandle m_hDrained;
    bool m_bDrainedSet = true;
    DWORD m_nDrainWatchers = 0;
};
