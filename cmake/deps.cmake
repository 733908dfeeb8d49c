# Static i686 builds of OpenSSL and miniupnpc made by scripts/bootstrap.
include(${CMAKE_CURRENT_LIST_DIR}/dep_prefix.cmake)

# The assembler build that does not pin the DLL (openssl_asm_nopin-*); the
# older prefixes (openssl-*: no assembler, openssl_asm-*: pinning) are not used.
find_dep_prefix(OPENSSL_PREFIX openssl_asm_nopin)
file(READ "${OPENSSL_PREFIX}/CONFIGURATION" OPENSSL_CONFIGURATION)
string(STRIP "${OPENSSL_CONFIGURATION}" OPENSSL_CONFIGURATION)
message(STATUS "OpenSSL configuration: ${OPENSSL_CONFIGURATION}")
add_library(deps::openssl INTERFACE IMPORTED)
target_include_directories(deps::openssl INTERFACE ${OPENSSL_PREFIX}/include)
target_link_libraries(deps::openssl INTERFACE ${OPENSSL_PREFIX}/lib/libssl.a ${OPENSSL_PREFIX}/lib/libcrypto.a
                      ws2_32 gdi32 crypt32 user32 advapi32)

# The build with the XML parser's bounds patch (miniupnpc_bounds-*); the older
# unpatched prefix (miniupnpc-*) is not used.
find_dep_prefix(MINIUPNPC_PREFIX miniupnpc_bounds)
add_library(deps::miniupnpc INTERFACE IMPORTED)
target_include_directories(deps::miniupnpc INTERFACE ${MINIUPNPC_PREFIX}/include)
target_compile_definitions(deps::miniupnpc INTERFACE MINIUPNP_STATICLIB)
file(GLOB MINIUPNPC_LIB ${MINIUPNPC_PREFIX}/lib/libminiupnpc*.a)
target_link_libraries(deps::miniupnpc INTERFACE ${MINIUPNPC_LIB} ws2_32 iphlpapi)
message(STATUS "OpenSSL: ${OPENSSL_PREFIX}; miniupnpc: ${MINIUPNPC_PREFIX}")
