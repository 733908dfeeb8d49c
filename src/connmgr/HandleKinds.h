// The kind of a connection handle, and what each operation answers for a
// handle that no connection of its kind can take. Every operation on a
// handle makes one switch on KindOf and takes these answers from here.
#pragma once

#include "common/compat.h"
#include "mvksapi.h"

enum class HandleKind {
    kTcp,     // bit 24
    kTunnel,  // bit 23 without bit 24
    kNone,    // neither
};

inline HandleKind KindOf(KSHANDLE handle) {
    if (handle & TCP_HANDLE_FLAG) return HandleKind::kTcp;
    if (handle & TUNNEL_HANDLE_FLAG) return HandleKind::kTunnel;
    return HandleKind::kNone;
}

// The operations on a handle that answer a code.
enum class HandleOp {
    kRead,
    kWrite,
    kState,
    kRegisterCallback,
    kAccept,
    kClose,
    kConnectionInfo,
};

// A handle of neither kind.
DWORD NoKindAnswer(HandleOp op);
// A tunnel handle that no tunnel manager owns.
DWORD UnownedTunnelAnswer(HandleOp op);
