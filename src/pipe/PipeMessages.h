// Service pipe names; the frames and the message header every message
// starts with are in PipeFraming.h.
#pragma once

#include "common/compat.h"
#include "pipe/PipeFraming.h"

#include <cstddef>
#include <cstring>

namespace pipewire {

// Longest pipe name accepted after the "\\.\pipe\" prefix.
const size_t kMaxPipeName = 255;

const wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";

}  // namespace pipewire
