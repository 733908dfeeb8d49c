/*
 * Looks up the error code an operation returns when its handle has no usable kind or no owning
 * tunnel manager. Both functions index one constant table directly by the operation's value,
 * without a range check, so the compile-time checks on row order and row count are what keep each
 * answer matched to its operation.
 */
#include "connmgr/HandleKinds.h"

#include <cstddef>
#include <iterator>

namespace {

struct Answers {
    HandleOp op;
    DWORD noKind;
    DWORD unownedTunnel;
};

// One row per operation, in the order of HandleOp. Tunnels have no socket
// addresses, whoever owns them.
constexpr Answers kAnswers[] = {
    {HandleOp::kRead, ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND},
    {HandleOp::kWrite, ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND},
    {HandleOp::kState, ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND},
    {HandleOp::kRegisterCallback, ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND},
    {HandleOp::kAccept, ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND},
    {HandleOp::kClose, ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND},
    {HandleOp::kConnectionInfo, ERROR_FUNCTION_FAILED, ERROR_FUNCTION_FAILED},
};

constexpr bool RowsInOrder() {
    for (size_t i = 0; i < std::size(kAnswers); ++i) {
        if (static_cast<size_t>(kAnswers[i].op) != i) return false;
    }
    return true;
}
static_assert(RowsInOrder(), "one row per operation, in the order of HandleOp");
// Relies on kConnectionInfo being the last operation: its value 6 plus 1 requires 7 rows. An
// operation added after it must be named here instead.
static_assert(std::size(kAnswers) == static_cast<size_t>(HandleOp::kConnectionInfo) + 1, "every operation has a row");

}  // namespace

DWORD NoKindAnswer(HandleOp op) { return kAnswers[static_cast<size_t>(op)].noKind; }

DWORD UnownedTunnelAnswer(HandleOp op) { return kAnswers[static_cast<size_t>(op)].unownedTunnel; }
