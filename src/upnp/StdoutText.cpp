/*
 * Formats through vprintf and flushes stdout before returning to the caller.
 */
#include "upnp/StdoutText.h"

#include <cstdarg>
#include <cstdio>

void PrintToStdout(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}
