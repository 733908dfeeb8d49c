// CConnectionManager: transit connections. A connection that arrives on a
// transit listener in one session's tunnel (the virtual side) is joined by a
// relay to a connection opened to the base product port through the tunnel
// of the same session's physical side. Everything after the listen runs on
// the threads that deliver connection events.
//
// Locks: m_csTransmitters before m_csTunnels or m_csTcp (a relay's closes
// take them), never the other way. A relay is started with m_csTransmitters
// held from the physical side's registration on, so a close of that side
// waits and then finds the relay it has to end.
#include "connmgr/ConnectionManager.h"

#include "common/EndpointRecord.h"
#include "common/GuidText.h"
#include "connmgr/TunnelManagerRef.h"
#include "logging/Logger.h"
#include "tcp/TransmitterConnection.h"
#include "tunnels/TSConnMgr.h"

#include <new>
#include <vector>

namespace {

// Leaves out CONN_EVENT_FAILED, which OnTransitListenerEvent nevertheless handles like a close
// should it arrive.
const DWORD kTransitListenerMask = CONN_EVENT_CONNECTED | CONN_EVENT_CLOSED | CONN_EVENT_ERROR;  // 13
const DWORD kRelaySideMask = CONN_EVENT_CLOSED | CONN_EVENT_ERROR | CONN_EVENT_FAILED;         // 44
// Stands for "no session found" in TransmitterConnected, which then skips the GUID lookup and the
// connect.
const DWORD kUnknownSession = 0xFFFFFFFF;
const DWORD kPhysicalSideKind = 1;
// ConnectTunnel sleeps 1000 ms after each attempt it will not accept as final, so ten such
// failures take at least ten seconds.
const DWORD kPhysicalConnectAttempts = 10;
// A relay moves the few MiB a tunnel holds for one connection well within a
// second; a side that takes nothing for as long as a tunnel write may wait
// loses the rest.
const DWORD kRelayDrainLimitMs = 30000;

// The record of a tunnel endpoint, as KsResolveAddressW makes it for type 1.
bool MakeTunnelRecord(const std::wstring& text, DWORD port, ProtocolParameter* record) {
    // The text is checked before anything is written, so on false the record is still unfilled and
    // must not be passed on.
    if (!endpoint::Acceptable(endpoint::kTypeTunnel, text.c_str())) return false;
    endpoint::FillTunnel(reinterpret_cast<BYTE*>(record), text.c_str(), port);
    return true;
}

CConnectionManager* Of(DWORD context) {
    // The context given at registration is the manager's address held in a DWORD, so the address
    // has to fit 32 bits and the manager has to outlive its registrations.
    return reinterpret_cast<CConnectionManager*>(static_cast<uintptr_t>(context));
}

}  // namespace

// ---- the relays' data calls ----

BOOL CConnectionManager::OwnRelayCalls::ReadData(KSHANDLE handle, void* buffer, DWORD* count, DWORD timeoutMs) {
    // The manager answers with an error code while a relay expects a BOOL and the thread's last
    // error, so the code is moved there. It is set on success too, which keeps an older error from
    // being read as this call's.
    DWORD code = m_owner->ReadData(handle, buffer, count, timeoutMs);
    SetLastError(code);
    return code == ERROR_SUCCESS;
}

BOOL CConnectionManager::OwnRelayCalls::WriteData(KSHANDLE handle, const void* buffer, DWORD* count) {
    DWORD code = m_owner->WriteData(handle, buffer, count);
    SetLastError(code);
    return code == ERROR_SUCCESS;
}

// There is no return value, so the last error is the one place where the result of the close can
// be seen.
void CConnectionManager::OwnRelayCalls::CloseConnection(KSHANDLE handle) {
    SetLastError(m_owner->CloseConnection(handle));
}

// ---- transit listeners ----

DWORD CConnectionManager::OpenTransitListener(const GUID& guid, DWORD port, bool exForm) {
    WCHAR guidText[guidtext::kTextUnits + 1];
    guidtext::Format(guid, guidText);
    const std::wstring text = guidText;
    if (m_wBaseProductPort == 0) m_wBaseProductPort = static_cast<WORD>(port & 0xFFFF);
    ProtocolParameter record;
    if (!MakeTunnelRecord(text, port, &record)) {
        if (exForm)
            LogMessage(g_pLogger, LOG_ERROR, L"CConnectionManager::ListenForTransitConnectionEx: ResolveAddressW failed");
        return ERROR_INVALID_PARAMETER;
    }
    KSHANDLE listener = 0;
    DWORD result = ListenFrom(&record, &listener, TRUE);
    if (!exForm)
        LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::ListenForTransitConnection: Listener hConnection = 0x%p",
                   listener);
    if (listener == 0) return result;
    // A listener whose registration fails stays open.
    return RegisterConnectionEventsCallback(listener, kTransitListenerMask, OnKSTransmitterListenerCbEvents, Context());
}

DWORD CConnectionManager::ListenForTransitConnectionEx(INT iTypeProtocol, const GUID& guid, DWORD port) {
    LogMessage(g_pLogger, LOG_INFO,
               L"CConnectionManager::ListenForTransitConnectionEx: iTypeProtocol = %d, "
               L"m_dwListenPortForTransitConnection = %u",
               iTypeProtocol, port);
    // Only the protocol is checked here; a zero port is refused by ListenForTransitConnection but
    // not by this form.
    if (iTypeProtocol != KS_PROTOCOL_TUNNEL) return ERROR_INVALID_PARAMETER;
    return OpenTransitListener(guid, port, true);
}

// One listener: the answer is that of the listener that exists.
DWORD CConnectionManager::ListenForTransitConnection(INT iTypeProtocol, const GUID& guid) {
    // Read once, so that the log line, the zero check and the listener all work with the same
    // port.
    const DWORD port = m_dwListenPortForTransitConnection;
    LogMessage(g_pLogger, LOG_INFO,
               L"CConnectionManager::ListenForTransitConnection: iTypeProtocol = %d, "
               L"m_dwListenPortForTransitConnection = %u",
               iTypeProtocol, port);
    if (iTypeProtocol != KS_PROTOCOL_TUNNEL || port == 0) return ERROR_INVALID_PARAMETER;
    return OpenTransitListener(guid, port, false);
}

void CALLBACK CConnectionManager::OnKSTransmitterListenerCbEvents(KSHANDLE handle, DWORD event, DWORD context) {
    // Event callbacks are plain functions, so the context brings the call back to the manager that
    // registered it.
    Of(context)->OnTransitListenerEvent(handle, event);
}

void CConnectionManager::OnTransitListenerEvent(KSHANDLE listenHandle, DWORD event) {
    LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::OnKSTransmitterListenerCbEvents: Begin");
    // The event is compared as a whole value, not tested bit by bit, so each call has to carry one
    // event. Two flags joined in one value would end in the default branch and only be logged.
    switch (event) {
    case CONN_EVENT_CONNECTED:
        OnTransitConnected(listenHandle);
        break;
    case CONN_EVENT_CLOSED:
    case CONN_EVENT_FAILED:
        LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::OnKSTransmitterListenerCbEvents: Connection closed (0x%p)",
                   listenHandle);
        // Only the listener goes. Connections already accepted from it have their own handles and
        // registrations and run on until their own events end them.
        CloseConnection(listenHandle);
        break;
    case CONN_EVENT_ERROR:
        LogMessage(g_pLogger, LOG_INFO,
                   L"CConnectionManager::OnKSTransmitterListenerCbEvents: Invalid connection address (0x%p)", listenHandle);
        CloseConnection(listenHandle);
        break;
    default:
        LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::OnKSTransmitterListenerCbEvents: Unknown event <%d> (h: 0x%p)",
                   event, listenHandle);
        break;
    }
    LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::OnKSTransmitterListenerCbEvents: End");
}

void CConnectionManager::OnTransitConnected(KSHANDLE listenHandle) {
    KSHANDLE virtualHandle = 0;
    // The event says a connection waits now. One that its far side closed
    // before it was taken is gone, and a wait without limit here would hold
    // every later event of this session.
    Accept(listenHandle, 0, &virtualHandle);
    if (virtualHandle == 0) {
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CConnectionManager::OnKSTransmitterListenerCbEvents: Can`t get connection handle from listen handle: "
                   L"0x%p.",
                   listenHandle);
        return;
    }
    LogMessage(g_pLogger, LOG_INFO,
               L"CConnectionManager::OnKSTransmitterListenerCbEvents: Connection 0x%p to virtual side is opened.",
               virtualHandle);
    // Known as connecting before its events can come, so a close of it
    // before its relay exists is not lost.
    if (!NoteConnecting(virtualHandle) ||
        RegisterConnectionEventsCallback(virtualHandle, kRelaySideMask, OnKSTransmitterConnectionCbEvents, Context()) !=
            ERROR_SUCCESS) {
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CConnectionManager::OnKSTransmitterListenerCbEvents: Can`t register callbacks for virtual side "
                   L"connection virt:[0x%p].",
                   virtualHandle);
        TakeConnecting(virtualHandle);
        CloseTransitSides(virtualHandle, 0);
        return;
    }
    if (m_lClosing.load() != 0) {
        // Stop joins the transit threads, and its tunnels' end closes this one.
        TakeConnecting(virtualHandle);
        CloseTransitSides(virtualHandle, 0);
        return;
    }
    // The physical side's attempts (up to ten, a second apart) run on a
    // thread of their own: this thread delivers every other event of the
    // session, the other relays' closes among them.
    TransitJob* job = new (std::nothrow) TransitJob{this, virtualHandle};
    if (job && m_transitThreads.Spawn(TransitConnectThread, job) == ERROR_SUCCESS) return;
    delete job;
    LogMessage(g_pLogger, LOG_ERROR,
               L"CConnectionManager::OnKSTransmitterListenerCbEvents: no thread to connect virt:[0x%p] to the physical "
               L"side",
               virtualHandle);
    TakeConnecting(virtualHandle);
    CloseTransitSides(virtualHandle, 0);
}

unsigned __stdcall CConnectionManager::TransitConnectThread(void* arg) {
    TransitJob* job = static_cast<TransitJob*>(arg);
    CConnectionManager* self = job->manager;
    const KSHANDLE virtualHandle = job->virtualHandle;
    delete job;
    self->ConnectTransit(virtualHandle);
    return 0;
}

void CConnectionManager::ConnectTransit(KSHANDLE virtualHandle) {
    KSHANDLE physicalHandle = 0;
    DWORD state = 0;
    if (!TransmitterConnected(virtualHandle, &physicalHandle)) {
        LogMessage(g_pLogger, LOG_ERROR,
                   L"CConnectionManager::OnKSTransmitterListenerCbEvents: Can`t connect transmitter to physical side. "
                   L"virt:[0x%p].",
                   virtualHandle);
    } else if (GetConnectionState(virtualHandle, &state) != ERROR_SUCCESS) {
        // Its far side went while the physical side was being reached.
        LogClosedBeforeStart(virtualHandle);
    } else if (StartRelay(virtualHandle, physicalHandle)) {
        return;
    }
    TakeConnecting(virtualHandle);
    CloseTransitSides(virtualHandle, physicalHandle);
}

void CConnectionManager::LogClosedBeforeStart(KSHANDLE virtualHandle) {
    LogMessage(g_pLogger, LOG_INFO,
               L"CConnectionManager::OnKSTransmitterListenerCbEvents: virt:[0x%p] closed before its relay started.",
               virtualHandle);
}

bool CConnectionManager::NoteConnecting(KSHANDLE virtualHandle) {
    CsGuard lock(m_csTransmitters);
    try {
        m_mapConnecting[virtualHandle] = false;
    } catch (...) {
        return false;
    }
    return true;
}

bool CConnectionManager::TakeConnecting(KSHANDLE virtualHandle) {
    CsGuard lock(m_csTransmitters);
    auto it = m_mapConnecting.find(virtualHandle);
    if (it == m_mapConnecting.end()) return false;
    const bool ended = it->second;
    m_mapConnecting.erase(it);
    return ended;
}

void CConnectionManager::CloseTransitSides(KSHANDLE virtualHandle, KSHANDLE physicalHandle) {
    LogMessage(g_pLogger, LOG_INFO,
               L"CConnectionManager::OnKSTransmitterListenerCbEvents: Handling CONNECTED notification failed. Close "
               L"connections - virt:[0x%p], phys:[0x%p].",
               virtualHandle, physicalHandle);
    if (virtualHandle != 0) CloseConnection(virtualHandle);
    if (physicalHandle != 0) CloseConnection(physicalHandle);
}

bool CConnectionManager::StartRelay(KSHANDLE virtualHandle, KSHANDLE physicalHandle) {
    std::shared_ptr<CTransmitterConnection> ended;
    {
        CsGuard lock(m_csTransmitters);
        // Its close event came while the physical side was being reached (the
        // record may stay while data is left): no relay would hear of it again.
        if (TakeConnecting(virtualHandle)) {
            LogClosedBeforeStart(virtualHandle);
            return false;
        }
        const bool registered = RegisterConnectionEventsCallback(physicalHandle, kRelaySideMask,
                                                                 OnKSTransmitterConnectionCbEvents,
                                                                 Context()) == ERROR_SUCCESS;
        if (!registered)
            LogMessage(g_pLogger, LOG_ERROR,
                       L"CConnectionManager::OnKSTransmitterListenerCbEvents: Can`t register callbacks for physical side "
                       L"connection handle: virt:[0x%p].",
                       virtualHandle);
        RelayEntry entry;
        entry.physical = physicalHandle;
        entry.virtualSide = virtualHandle;
        IRelayDataCalls* calls = m_pRelayCalls.load();
        const DWORD made =
            CTransmitterConnection::Create(virtualHandle, physicalHandle, calls ? calls : &m_ownRelayCalls, &entry.relay,
                                           &m_relayEnds);
        if (made != ERROR_SUCCESS) {
            LogMessage(g_pLogger, LOG_ERROR,
                       L"CConnectionManager::OnKSTransmitterListenerCbEvents: relay for virt:[0x%p] cannot start, error %u",
                       virtualHandle, made);
            return false;
        }
        try {
            m_mapTransmitterChannels[entry.relay.get()] = entry;
        } catch (...) {
            // Its end closes both sides.
            return false;
        }
        LogMessage(g_pLogger, LOG_INFO,
                   L"CConnectionManager::OnKSTransmitterListenerCbEvents: Transmitter created. ph:[0x%p]<->virt:[0x%p]",
                   physicalHandle, virtualHandle);
        entry.relay->Start();
        if (registered) return true;
        // The physical side is gone already, so no close event of it will
        // come: the relay goes now, and with it both sides.
        m_mapTransmitterChannels.erase(entry.relay.get());
        ended = entry.relay;
    }
    LogMessage(g_pLogger, LOG_INFO,
               L"CConnectionManager::OnKSTransmitterListenerCbEvents: Handling CONNECTED notification failed. Close "
               L"connections - virt:[0x%p], phys:[0x%p].",
               virtualHandle, physicalHandle);
    ended.reset();
    return true;
}

// Goes from the virtual handle to its session, from the session to the GUID text of its physical
// side, and from there to a connection in that tunnel. A step that fails does not return early:
// *physicalHandle stays zero and all failures meet in the test at the end.
BOOL CConnectionManager::TransmitterConnected(KSHANDLE virtualHandle, KSHANDLE* physicalHandle) {
    if (physicalHandle == nullptr || virtualHandle == 0) return FALSE;
    *physicalHandle = 0;
    LogMessage(g_pLogger, LOG_INFO,
               L"CConnectionManager::TransmitterConnected: Connect 0x%p to phys side or \"down\" transmitter...",
               virtualHandle);
    DWORD sessionId = kUnknownSession;
    SessionInfo info = {};
    // GetTsSessionInfo finds the session through the tunnel manager that owns the handle, so a
    // handle no tunnel owns leaves the session unknown.
    if (GetTsSessionInfo(virtualHandle, &info, nullptr) != ERROR_SUCCESS) {
        LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::TransmitterConnected: SessionInfo for connection 0x%p was not found.",
                   virtualHandle);
    } else {
        sessionId = info.SessionId;
    }
    if (sessionId != kUnknownSession) {
        std::wstring text;
        ISessionLookup* sessions = m_pSessions.load();
        if (sessions == nullptr) {
            LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::TransmitterConnected: global g_pSessMgr does dot exists.");
        } else if (sessions->GetSessionGuid(sessionId, kPhysicalSideKind, &text) == ERROR_SUCCESS) {
            LogMessage(g_pLogger, LOG_INFO,
                       L"CConnectionManager::TransmitterConnected: session: %u -> GUID: %s found in CProxySessionManager.",
                       sessionId, text.c_str());
        } else {
            // Whatever the failed lookup may have written is dropped, so that empty text below
            // reliably means that no GUID is known.
            text.clear();
            LogMessage(g_pLogger, LOG_INFO,
                       L"CConnectionManager::TransmitterConnected: session: %u -> GUID NOT found in CSessionManager.",
                       sessionId);
        }
        {
            CsGuard lock(m_csPhysical);
            auto it = m_mapPhysicalGuids.find(sessionId);
            // A GUID remembered for the session wins over the one just looked up: if the lookup
            // gave A and the map holds B, the connect goes to B. It also helps when the lookup
            // found nothing or there is no lookup object.
            if (it != m_mapPhysicalGuids.end()) text = it->second;
        }
        ProtocolParameter record;
        if (!text.empty()) {
            LogMessage(g_pLogger, LOG_INFO,
                       L"CConnectionManager::TransmitterConnected: dwSessionId = %u. SessionInfo for connection 0x%p was "
                       L"found. Physical side GUID: %s",
                       sessionId, virtualHandle, text.c_str());
            // The port is the one the first transit listener stored, whichever listener this
            // connection came in on.
            if (MakeTunnelRecord(text, m_wBaseProductPort, &record)) {
                // The returned code is not needed, since a nonzero handle is what counts as
                // success below. The connect is synchronous, as the relay needs a finished
                // connection to start on.
                ConnectTo(&record, FALSE, kPhysicalConnectAttempts, physicalHandle);
                LogMessage(g_pLogger, LOG_INFO,
                           L"CConnectionManager::TransmitterConnected: dwSessionId = %u. SessionInfo for connection 0x%p "
                           L"was found. Physical side GUID: %s -> handle: 0x%p.",
                           sessionId, virtualHandle, text.c_str(), *physicalHandle);
            }
        }
    }
    if (*physicalHandle != 0) {
        LogMessage(g_pLogger, LOG_INFO, L"CConnectionManager::TransmitterConnected: physical handle: 0x%p, SessionId = %u.",
                   *physicalHandle, sessionId);
        return TRUE;
    }
    LogMessage(g_pLogger, LOG_ERROR,
               L"CConnectionManager::TransmitterConnected: Connect to phys side or \"down\" transmitter...failed. "
               L"SessionId = %u.",
               sessionId);
    return FALSE;
}

// ---- the two sides of a relay ----

void CALLBACK CConnectionManager::OnKSTransmitterConnectionCbEvents(KSHANDLE handle, DWORD event, DWORD context) {
    Of(context)->OnRelaySideEvent(handle, event);
}

void CConnectionManager::OnRelaySideEvent(KSHANDLE handle, DWORD event) {
    if (event != CONN_EVENT_CLOSED && event != CONN_EVENT_ERROR && event != CONN_EVENT_REFUSED &&
        event != CONN_EVENT_FAILED)
        return;
    RelayEntry entry;
    {
        CsGuard lock(m_csTransmitters);
        LogMessage(g_pLogger, LOG_INFO,
                   L"CConnectionManager::OnKSTransmitterConnectionCbEvents: event <%d> (h: 0x%p). "
                   L"m_mapTransmitterChannels size: %u...",
                   event, handle, static_cast<unsigned>(m_mapTransmitterChannels.size()));
        if (!FindRelayEntry(handle, &entry)) {
            // A virtual side whose relay is not there yet: its start sees this.
            auto connecting = m_mapConnecting.find(handle);
            if (connecting != m_mapConnecting.end()) connecting->second = true;
            return;
        }
    }
    // What the closed side's far end sent before it closed still crosses to
    // the other side before both go.
    if (event == CONN_EVENT_CLOSED && !entry.relay->WaitSourceEnded(handle, kRelayDrainLimitMs))
        LogMessage(g_pLogger, LOG_WARNING,
                   L"CConnectionManager::OnKSTransmitterConnectionCbEvents: conn=%x closed; what it still held did not "
                   L"cross within %u ms",
                   handle, kRelayDrainLimitMs);
    const size_t before = Unregister(entry);
    // Ended meanwhile by the other side's close or by the session's end.
    if (before == 0) return;
    LogMessage(g_pLogger, LOG_INFO,
               L"CConnectionManager::OnKSTransmitterConnectionCbEvents: event <%d> (h: 0x%p). "
               L"m_mapTransmitterChannels size: %u. Remove record for ph:[0x%p] - virt:[0x%p]",
               event, handle, static_cast<unsigned>(before), entry.physical, entry.virtualSide);
    // The last holder's release stops both threads and closes both sides.
    entry.relay.reset();
}

// The map is keyed by relay, so a handle is found by walking all entries and may match either
// side. The copy in *out shares ownership; on false *out is left as it was.
bool CConnectionManager::FindRelayEntry(KSHANDLE handle, RelayEntry* out) {
    CsGuard lock(m_csTransmitters);
    for (const auto& e : m_mapTransmitterChannels) {
        if (e.second.physical == handle || e.second.virtualSide == handle) {
            *out = e.second;
            return true;
        }
    }
    return false;
}

// Returns the map size from before the removal, which is at least 1, so 0 can only mean that the
// entry was no longer there. Removing the last relay returns 1.
size_t CConnectionManager::Unregister(const RelayEntry& entry) {
    CsGuard lock(m_csTransmitters);
    auto it = m_mapTransmitterChannels.find(entry.relay.get());
    if (it == m_mapTransmitterChannels.end() || it->second.relay != entry.relay) return 0;
    const size_t before = m_mapTransmitterChannels.size();
    m_mapTransmitterChannels.erase(it);
    return before;
}

void CConnectionManager::RelayEnds::OnRelayEnded(CTransmitterConnection* relay) { m_owner->RemoveEndedRelay(relay); }

void CConnectionManager::RemoveEndedRelay(CTransmitterConnection* relay) {
    CsGuard lock(m_csTransmitters);
    // Gone already when a close event, the session's end or Stop came first;
    // the relay is alive while its thread calls, so its address names no other.
    auto it = m_mapTransmitterChannels.find(relay);
    if (it == m_mapTransmitterChannels.end()) return;
    RelayEntry* job = new (std::nothrow) RelayEntry(it->second);
    if (job == nullptr) return;
    const size_t before = m_mapTransmitterChannels.size();
    const KSHANDLE physical = job->physical, virtualSide = job->virtualSide;
    // Out before the thread may run, so the job holds the last reference;
    // back in if no thread comes, to be ended as if it had not said.
    m_mapTransmitterChannels.erase(it);
    if (m_destructionThreads.Spawn(RelayDestructionThread, job) != ERROR_SUCCESS) {
        m_mapTransmitterChannels[relay] = *job;
        delete job;
        return;
    }
    LogMessage(g_pLogger, LOG_INFO,
               L"CConnectionManager::OnRelayEnded: m_mapTransmitterChannels size: %u. Remove CTramsmitterConnection for "
               L"[ph: 0x%p, virt: 0x%p].",
               static_cast<unsigned>(before), physical, virtualSide);
}

unsigned __stdcall CConnectionManager::RelayDestructionThread(void* arg) {
    // Its threads are joined here; its sides were closed when it ended.
    delete static_cast<RelayEntry*>(arg);
    return 0;
}

BOOL CConnectionManager::FindTransmitterForHandle(KSHANDLE handle, CTransmitterConnection** relay) {
    RelayEntry entry;
    if (!FindRelayEntry(handle, &entry)) return FALSE;
    // This pointer carries no share, as the local entry gives its own up on return. It is good
    // only while the map or another holder keeps the relay; a caller that needs it longer has to
    // use FindRelayEntry.
    if (relay) *relay = entry.relay.get();
    return TRUE;
}

BOOL CConnectionManager::FindTunnelGuidForHandle(KSHANDLE handle, std::wstring* guidText) {
    CsGuard lock(m_csTunnels);
    auto it = FindTunnelOwner(handle);
    if (it == m_mapTunnelManagers.end()) return FALSE;
    if (guidText) *guidText = it->first;
    return TRUE;
}

size_t CConnectionManager::RelayCount() {
    CsGuard lock(m_csTransmitters);
    return m_mapTransmitterChannels.size();
}

// ---- session end and shutdown ----

void CConnectionManager::EndRelaysOfSession(const wchar_t* guidText, const std::set<KSHANDLE>& handles) {
    for (KSHANDLE handle : handles) {
        RelayEntry entry;
        if (!FindRelayEntry(handle, &entry)) continue;
        const KSHANDLE other = entry.physical == handle ? entry.virtualSide : entry.physical;
        LogMessage(g_pLogger, LOG_INFO,
                   L"CConnectionManager::OnSessionClosed: Session name: %s... Handle 0x%p is one of transit handles. "
                   L"Handle to close: 0x%p...",
                   guidText, handle, other);
        // Out of the registry before its far side closes: that close ends the
        // relay from its own side as well, and only one of the two removes it.
        const size_t removed = Unregister(entry);
        if (other != 0) {
            CsGuard lock(m_csTunnels);
            auto manager = FindTunnelOwner(other);
            if (manager != m_mapTunnelManagers.end()) {
                const std::wstring& otherText = manager->first;
                LogMessage(g_pLogger, LOG_INFO,
                           L"CConnectionManager::OnSessionClosed: Session name: %s... Handle 0x%p is one of transit "
                           L"handles...Session GUID: %s...",
                           guidText, handle, otherText.c_str());
                LogMessage(g_pLogger, LOG_INFO,
                           L"CConnectionManager::OnSessionClosed: Session name: %s... Handle 0x%p is one of transit "
                           L"handles...Session GUID: %s. Close handle: 0x%p...",
                           guidText, handle, otherText.c_str(), other);
                manager->second->CloseTransitHandle(other);
                LogMessage(g_pLogger, LOG_INFO,
                           L"CConnectionManager::OnSessionClosed: Session name: %s... Handle 0x%p is one of transit "
                           L"handles...Session GUID: %s. Close handle: 0x%p...END",
                           guidText, handle, otherText.c_str(), other);
            } else {
                LogMessage(g_pLogger, LOG_INFO,
                           L"CConnectionManager::OnSessionClosed: Session name: %s... Transit session for handle: 0x%p not "
                           L"found.",
                           guidText, other);
            }
        }
        if (removed == 0) continue;
        LogMessage(g_pLogger, LOG_INFO,
                   L"CConnectionManager::OnSessionClosed: Remove CTramsmitterConnection for [ph: 0x%p, virt: 0x%p].",
                   entry.physical, entry.virtualSide);
        entry.relay.reset();
    }
}

// Empties the map under the lock and stops the relays without it, since a close handler may need
// the lock to get on. Such a handler then gets 0 from Unregister and leaves the rest to this
// method.
void CConnectionManager::StopRelays() {
    std::vector<std::shared_ptr<CTransmitterConnection>> relays;
    {
        CsGuard lock(m_csTransmitters);
        // Each copy is a share, so clearing the map destroys no relay while the lock is held.
        for (auto& e : m_mapTransmitterChannels) relays.push_back(e.second.relay);
        m_mapTransmitterChannels.clear();
    }
    // Their threads end here even where a close handler still holds one.
    for (auto& relay : relays) relay->StopThreadsAndWait();
}
