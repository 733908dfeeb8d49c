// sessionsvc: stand-in for the local session service, for tests and demos.
//
//   sessionsvc [--pipe NAME] [--session SESSION]... [--config FILE]
//              [--tokens answer|ignore|hold] [--enum answer|ignore|hold]
//              [--client-pid PID]   (serve that process only)
//              [--default-owner]    (pipes with the default descriptor, the
//                                    name not claimed first: a squatter)
//              [--announce-at-connect]   (replay the sessions to every client
//                                    at once, unasked)
//
// Prints "ready" once the pipe exists, then takes commands on stdin, one a
// line, each answered with "ok ..." or "error ...":
//   connect SESSION     add a session and announce it to subscribers
//   disconnect GUID     remove it and announce the disconnect
//   tokens|enum answer|ignore|hold     reply policy of that request type
//   release [newest]    send held replies
//   drop                disconnect every client
//   status              sessions, clients, subscribes, clients ever accepted, frames received
//   quit                (also end of input)
// SESSION is guid,sessionId,user,computer[,kind[,tag[,rdp]]].
//
// Every session's tunnel pipe (named by its GUID text) is served too, and
// --tunnel NAME / "tunnel NAME" serve one by any name. Tunnel commands name
// the pipe (T below):
//   ports T                    "ok PORT=TCPPORT ..." of its tunnel listeners
//   transit T                  the same of its transit listeners only
//   conns T                    "ok CONNID:PORT ..." of its connections
//   open-result T N|normal     opens answer status N without connecting
//   silent T open,listen|none  those requests get no answer (a stalled service)
//   stall T on|off             stop (or go on) reading that pipe
//   close T CONNID             the far side closes that connection
//   accepted T PORT STATUS CONNID   a PROXYAPI_ACCEPTED as given
//   bandwidth T                "ok PORT=LIMIT ..." of the limits received
//   s3config T CONNID          PROXYAPI_S3_CONFIG
//   s3data T CONNID LENGTH FILE OFFSET   a block of FILE of the bridge's s3 folder
//   drop-tunnels T             disconnect that pipe's clients
//   traffic T                  "ok accepted=N frames=M" of that pipe
#include "SessionService.h"
#include "SessionText.h"
#include "TunnelService.h"
#include "TunnelWire.h"

#include <map>
#include <memory>
#include <sstream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Say(const std::string& line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The tunnel pipes, by name.
class Tunnels {
public:
    explicit Tunnels(bool defaultDescriptor) : m_defaultDescriptor(defaultDescriptor) {}
    bool Add(const std::wstring& name) {
        std::wstring key = Lower(name);
        if (m_services.count(key)) return true;
        auto t = std::make_unique<CTunnelService>(name);
        if (m_defaultDescriptor) t->Server().UseDefaultDescriptor();
        if (!t->Start()) return false;
        m_services[key] = std::move(t);
        return true;
    }
    void Remove(const std::wstring& name) { m_services.erase(Lower(name)); }
    CTunnelService* Find(const std::wstring& name) {
        auto it = m_services.find(Lower(name));
        return it == m_services.end() ? nullptr : it->second.get();
    }
    void StopAll() { m_services.clear(); }

private:
    static std::wstring Lower(std::wstring s) {
        for (wchar_t& c : s) c = towlower(c);
        return s;
    }
    bool m_defaultDescriptor;
    std::map<std::wstring, std::unique_ptr<CTunnelService>> m_services;
};


std::vector<std::wstring> Words(const std::wstring& text) {
    std::wistringstream in(text);
    std::vector<std::wstring> out;
    std::wstring w;
    while (in >> w) out.push_back(w);
    return out;
}

unsigned long long Number(const std::wstring& w) { return wcstoull(w.c_str(), nullptr, 0); }

std::string RunTunnelCommand(Tunnels& tunnels, const std::wstring& verb, const std::wstring& arg, bool* known) {
    *known = true;
    std::vector<std::wstring> a = Words(arg);
    if (verb == L"tunnel") {
        if (a.size() != 1) return "error want a pipe name";
        return tunnels.Add(a[0]) ? "ok" : "error cannot create the pipe";
    }
    static const std::map<std::wstring, size_t> arity = {{L"ports", 1},  {L"transit", 1}, {L"conns", 1},     {L"open-result", 2},
                                                         {L"close", 2},  {L"accepted", 4},  {L"bandwidth", 1},
                                                         {L"s3config", 2}, {L"s3data", 5}, {L"drop-tunnels", 1},
                                                         {L"traffic", 1}, {L"silent", 2},  {L"stall", 2}};
    auto it = arity.find(verb);
    if (it == arity.end()) {
        *known = false;
        return "";
    }
    if (a.size() != it->second) return "error wrong number of arguments";
    CTunnelService* t = tunnels.Find(a[0]);
    if (!t) return "error no such tunnel pipe";
    std::string out = "ok";
    if (verb == L"ports" || verb == L"transit") {
        for (auto& p : verb == L"ports" ? t->ListenPorts() : t->TransitPorts())
            out += " " + std::to_string(p.first) + "=" + std::to_string(p.second);
    } else if (verb == L"conns") {
        for (auto& c : t->Connections()) out += " " + std::to_string(c.first) + ":" + std::to_string(c.second);
    } else if (verb == L"open-result") {
        t->ForceOpenResult(a[1] == L"normal" ? -1 : static_cast<LONG>(Number(a[1])));
    } else if (verb == L"close") {
        if (!t->CloseConnection(static_cast<DWORD>(Number(a[1])))) return "error no such connection";
    } else if (verb == L"accepted") {
        t->SendAccepted(static_cast<DWORD>(Number(a[1])), static_cast<DWORD>(Number(a[3])), static_cast<DWORD>(Number(a[2])));
    } else if (verb == L"bandwidth") {
        for (auto& b : t->BandwidthRecords()) out += " " + std::to_string(b.first) + "=" + std::to_string(b.second);
    } else if (verb == L"s3config") {
        t->SendCloudConfig(static_cast<DWORD>(Number(a[1])));
    } else if (verb == L"s3data") {
        t->SendCloudData(static_cast<DWORD>(Number(a[1])), static_cast<DWORD>(Number(a[2])), Narrow(a[3]), Number(a[4]));
    } else if (verb == L"silent") {
        DWORD bits = 0;
        std::wstring list = a[1] + L",";
        for (size_t at = 0, comma; (comma = list.find(L',', at)) != std::wstring::npos; at = comma + 1) {
            const std::wstring type = list.substr(at, comma - at);
            if (type == L"open") bits |= 1u << svcwire::kOpen;
            else if (type == L"listen") bits |= 1u << svcwire::kListen;
            else if (type != L"none") return "error want open,listen or none";
        }
        t->SetSilent(bits);
    } else if (verb == L"stall") {
        if (a[1] != L"on" && a[1] != L"off") return "error want on or off";
        t->SetStalled(a[1] == L"on");
    } else if (verb == L"drop-tunnels") {
        t->Server().DropAll();
    } else if (verb == L"traffic") {
        out += " accepted=" + std::to_string(t->Server().AcceptedCount()) +
               " frames=" + std::to_string(t->Server().FrameCount());
    }
    return out;
}

bool ParsePolicy(const std::wstring& text, ReplyPolicy* out) {
    if (text == L"answer") *out = ReplyPolicy::Answer;
    else if (text == L"ignore") *out = ReplyPolicy::Ignore;
    else if (text == L"hold") *out = ReplyPolicy::Hold;
    else return false;
    return true;
}

std::string RunCommand(CSessionService& service, Tunnels& tunnels, const std::wstring& line, bool* quit) {
    size_t space = line.find(L' ');
    std::wstring verb = line.substr(0, space);
    std::wstring arg = space == std::wstring::npos ? L"" : line.substr(space + 1);
    std::wstring error;
    bool tunnelVerb = false;
    std::string tunnelAnswer = RunTunnelCommand(tunnels, verb, arg, &tunnelVerb);
    if (tunnelVerb) return tunnelAnswer;
    if (verb == L"connect") {
        ServiceSession s;
        if (!ParseSessionText(arg, &s, &error)) return "error " + Narrow(error);
        service.AddSession(s, true);
        tunnels.Add(GuidText(s.payload.SessionGuid));
        return "ok";
    }
    if (verb == L"disconnect") {
        GUID g;
        if (!ParseGuid(arg, &g)) return "error bad guid";
        if (!service.RemoveSession(g, true)) return "error unknown session";
        tunnels.Remove(GuidText(g));
        return "ok";
    }
    if (verb == L"tokens" || verb == L"enum") {
        ReplyPolicy p;
        if (!ParsePolicy(arg, &p)) return "error want answer|ignore|hold";
        service.SetPolicy(verb == L"tokens" ? CSessionService::kTokenRequest : CSessionService::kEnumerate, p);
        return "ok";
    }
    if (verb == L"release") return "ok " + std::to_string(service.ReleaseHeld(arg == L"newest"));
    if (verb == L"drop") {
        service.Server().DropAll();
        return "ok";
    }
    if (verb == L"status") {
        return "ok sessions=" + std::to_string(service.Sessions().size()) +
               " clients=" + std::to_string(service.Server().ClientCount()) +
               " subscribers=" + std::to_string(service.SubscriberCount()) +
               " subscribes=" + std::to_string(service.SubscribeCount()) +
               " accepted=" + std::to_string(service.Server().AcceptedCount()) +
               " frames=" + std::to_string(service.Server().FrameCount());
    }
    if (verb == L"quit") {
        *quit = true;
        return "ok";
    }
    return "error unknown command";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring pipe = CSessionService::kDefaultPipeName;
    std::vector<ServiceSession> sessions;
    std::vector<std::pair<DWORD, ReplyPolicy>> policies;
    std::wstring error;
    DWORD onlyProcess = 0;
    std::vector<std::wstring> tunnelNames;
    bool defaultDescriptor = false;
    bool announceAtConnect = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == L"--pipe" && hasValue) {
            pipe = argv[++i];
        } else if (a == L"--session" && hasValue) {
            ServiceSession s;
            if (!ParseSessionText(argv[++i], &s, &error)) {
                Say("error --session: " + Narrow(error));
                return 2;
            }
            sessions.push_back(s);
        } else if (a == L"--config" && hasValue) {
            if (!LoadSessionFile(argv[++i], &sessions, &error)) {
                Say("error --config: " + Narrow(error));
                return 2;
            }
        } else if (a == L"--tunnel" && hasValue) {
            tunnelNames.push_back(argv[++i]);
        } else if (a == L"--default-owner") {
            defaultDescriptor = true;
        } else if (a == L"--announce-at-connect") {
            announceAtConnect = true;
        } else if (a == L"--client-pid" && hasValue) {
            onlyProcess = wcstoul(argv[++i], nullptr, 10);
        } else if ((a == L"--tokens" || a == L"--enum") && hasValue) {
            ReplyPolicy p;
            if (!ParsePolicy(argv[++i], &p)) {
                Say("error " + Narrow(a) + ": want answer|ignore|hold");
                return 2;
            }
            policies.emplace_back(a == L"--tokens" ? CSessionService::kTokenRequest : CSessionService::kEnumerate, p);
        } else {
            Say("error unknown argument " + Narrow(a));
            return 2;
        }
    }

    CSessionService service(pipe);
    for (const ServiceSession& s : sessions) service.AddSession(s, false);
    for (const auto& p : policies) service.SetPolicy(p.first, p.second);
    service.ServeOnlyProcess(onlyProcess);
    if (defaultDescriptor) service.Server().UseDefaultDescriptor();
    if (announceAtConnect) service.AnnounceAtConnect();
    if (!service.Start()) {
        Say("error cannot create the pipe: " + std::to_string(GetLastError()));
        return 1;
    }
    Tunnels tunnels(defaultDescriptor);
    for (const ServiceSession& s : sessions) tunnelNames.push_back(GuidText(s.payload.SessionGuid));
    for (const std::wstring& t : tunnelNames) {
        if (!tunnels.Add(t)) {
            Say("error cannot create the tunnel pipe " + Narrow(t) + ": " + std::to_string(GetLastError()));
            return 1;
        }
    }
    Say("ready");

    char line[2048];
    bool quit = false;
    while (!quit && fgets(line, sizeof(line), stdin)) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) continue;
        Say(RunCommand(service, tunnels, Widen(text), &quit));
    }
    tunnels.StopAll();
    service.Stop();
    return 0;
}
