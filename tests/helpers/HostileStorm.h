// The frame loop of the hostile-service tests: a stand-in service sends a
// library malformed and hostile frames while callers use it. A frame counts
// once it reached a connected library; the loop waits for a client before
// each one, drops every client when the frame asks for it, and is bounded
// by three attempts a frame and a time budget.
#pragma once

#include <windows.h>

#include <string>

namespace hostile {

// service: WaitForClients(n, ms) and Server().DropAll(). next(&drop) gives a
// frame's bytes; send(bytes) answers whether a connected client got them.
template <class Service, class Next, class Send>
int RunFrames(Service& service, int frames, DWORD budgetMs, DWORD paceMs, Next next, Send send) {
    int delivered = 0;
    const DWORD begin = GetTickCount();
    for (int attempt = 0; attempt < 3 * frames && delivered < frames && GetTickCount() - begin < budgetMs; ++attempt) {
        if (!service.WaitForClients(1, 3000)) continue;
        bool drop = false;
        const std::string bytes = next(&drop);
        const bool reached = send(bytes);
        if (drop) service.Server().DropAll();
        delivered += reached ? 1 : 0;
        if (paceMs) Sleep(paceMs);
    }
    return delivered;
}

}  // namespace hostile
