// sessionsvc: stand-in for the local session service, for tests and demos.
//
//   sessionsvc [--pipe NAME] [--session SESSION]... [--config FILE]
//              [--tokens answer|ignore|hold] [--enum answer|ignore|hold]
//              [--client-pid PID]   (serve that process only)
//
// Prints "ready" once the pipe exists, then takes commands on stdin, one a
// line, each answered with "ok ..." or "error ...":
//   connect SESSION     add a session and announce it to subscribers
//   disconnect GUID     remove it and announce the disconnect
//   tokens|enum answer|ignore|hold     reply policy of that request type
//   release [newest]    send held replies
//   drop                disconnect every client
//   status              sessions, clients, subscribes
//   quit                (also end of input)
// SESSION is guid,sessionId,user,computer[,kind[,tag[,rdp]]].
#include "SessionService.h"
#include "SessionText.h"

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

bool ParsePolicy(const std::wstring& text, ReplyPolicy* out) {
    if (text == L"answer") *out = ReplyPolicy::Answer;
    else if (text == L"ignore") *out = ReplyPolicy::Ignore;
    else if (text == L"hold") *out = ReplyPolicy::Hold;
    else return false;
    return true;
}

std::string RunCommand(CSessionService& service, const std::wstring& line, bool* quit) {
    size_t space = line.find(L' ');
    std::wstring verb = line.substr(0, space);
    std::wstring arg = space == std::wstring::npos ? L"" : line.substr(space + 1);
    std::wstring error;
    if (verb == L"connect") {
        ServiceSession s;
        if (!ParseSessionText(arg, &s, &error)) return "error " + Narrow(error);
        service.AddSession(s, true);
        return "ok";
    }
    if (verb == L"disconnect") {
        GUID g;
        if (!ParseGuid(arg, &g)) return "error bad guid";
        return service.RemoveSession(g, true) ? "ok" : "error unknown session";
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
               " subscribes=" + std::to_string(service.SubscribeCount());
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
    if (!service.Start()) {
        Say("error cannot create the pipe: " + std::to_string(GetLastError()));
        return 1;
    }
    Say("ready");

    char line[2048];
    bool quit = false;
    while (!quit && fgets(line, sizeof(line), stdin)) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) continue;
        Say(RunCommand(service, Widen(text), &quit));
    }
    service.Stop();
    return 0;
}
