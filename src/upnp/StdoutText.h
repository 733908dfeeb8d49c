// The texts this subsystem prints for the host's console. They go out at
// once so they keep their place among the host's own output.
#pragma once

void PrintToStdout(const char* format, ...);
