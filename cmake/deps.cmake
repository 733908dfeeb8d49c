# Static i686 builds of OpenSSL and miniupnpc made by scripts/bootstrap.
set(MVKSAPI_DEPS "$ENV{MVKSAPI_DEPS}")
if(NOT MVKSAPI_DEPS)
  set(MVKSAPI_DEPS /var/cache/mvksapi-deps)
endif()

function(find_dep_prefix out name)
  file(GLOB stamps "${MVKSAPI_DEPS}/${name}-*/.done")
  list(SORT stamps)
  list(LENGTH stamps n)
  if(n EQUAL 0)
    message(FATAL_ERROR "${name} not found under ${MVKSAPI_DEPS}: run scripts/bootstrap")
  endif()
  list(GET stamps -1 stamp)
  get_filename_component(prefix "${stamp}" DIRECTORY)
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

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

find_dep_prefix(MINIUPNPC_PREFIX miniupnpc)
add_library(deps::miniupnpc INTERFACE IMPORTED)
target_include_directories(deps::miniupnpc INTERFACE ${MINIUPNPC_PREFIX}/include)
target_compile_definitions(deps::miniupnpc INTERFACE MINIUPNP_STATICLIB)
file(GLOB MINIUPNPC_LIB ${MINIUPNPC_PREFIX}/lib/libminiupnpc*.a)
target_link_libraries(deps::miniupnpc INTERFACE ${MINIUPNPC_LIB} ws2_32 iphlpapi)
message(STATUS "OpenSSL: ${OPENSSL_PREFIX}; miniupnpc: ${MINIUPNPC_PREFIX}")
