#include "helpers/TlsCerts.h"

#include "helpers/TestEnv.h"

#include <windows.h>

#include <cstdlib>

namespace tlscerts {

std::string UnixPath(const char* file) {
    const char* bin = std::getenv("MVKSAPI_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/tls-certs/" + file;
}

std::wstring Path(const char* file) { return testenv::ToWindowsPath(UnixPath(file)); }

bool Available() {
    return GetFileAttributesW(Path(".complete").c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace tlscerts
