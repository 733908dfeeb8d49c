// Tunnels through the DLL's exports against the stand-in service run as a
// separate process (sessionsvc.exe), whose tunnel pipes carry the tunnels to
// real TCP endpoints on loopback.
#pragma once

#include "common/WindowsLean.h"
#include "helpers/DllApi.h"
#include "helpers/SessionServiceProcess.h"
#include "helpers/TcpPeers.h"
#include "helpers/TestEnv.h"
#include "SessionText.h"

#include <rpc.h>

#include <gtest/gtest.h>

#include <string>

namespace tunneltest {

// A GUID text no other test process uses.
inline std::wstring FreshGuidText() {
    GUID g;
    UuidCreate(&g);
    return GuidText(g);
}

inline std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

class TunnelProcessTest : public ::testing::Test {
protected:
    // Starts sessionsvc serving one tunnel pipe per name (its session pipe
    // under a private name, so the real one stays free), then KsInit.
    void StartService(const std::vector<std::wstring>& tunnels) {
        std::vector<std::wstring> args = {L"--pipe", L"mvks-tunnel-proc-" + std::to_wstring(GetCurrentProcessId())};
        for (const std::wstring& t : tunnels) {
            args.push_back(L"--tunnel");
            args.push_back(t);
        }
        ASSERT_TRUE(service.Start(args)) << service.Output();
        ASSERT_EQ(api.KsInit(), 0u);
    }
    void TearDown() override {
        api.KsCleanUp();
        service.Quit();
    }
    // The record of a tunnel endpoint.
    tcppeers::Record Endpoint(const std::wstring& text, DWORD port) {
        ProtocolParameter* p = nullptr;
        EXPECT_TRUE(api.KsResolveAddressW(KS_PROTOCOL_TUNNEL, text.c_str(), port, &p)) << GetLastError();
        return tcppeers::Record(p);
    }
    // The TCP port that the service listens on for the tunnel listener on port.
    unsigned short MappedPort(const std::wstring& text, DWORD port) {
        std::string answer;
        if (!service.Command("ports " + Narrow(text), &answer)) return 0;
        const std::string key = " " + std::to_string(port) + "=";
        size_t at = answer.find(key);
        return at == std::string::npos ? 0 : static_cast<unsigned short>(atoi(answer.c_str() + at + key.size()));
    }

    DllApi& api = DllApi::Get();
    SessionServiceProcess service;
};

}  // namespace tunneltest
