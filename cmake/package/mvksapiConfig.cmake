# find_package(mvksapi) for hosts of mvksapi.dll (32-bit Windows).
#
# Defines the imported target mvksapi::mvksapi: the header folder, the DLL
# (for $<TARGET_RUNTIME_DLLS:...>) and the import library that suits the
# host's toolchain: mvksapi.lib for MSVC and clang in MSVC mode,
# libmvksapi.dll.a for MinGW. mvksapiConfigVersion.cmake beside this file
# refuses 64-bit hosts.

get_filename_component(_mvksapi_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT TARGET mvksapi::mvksapi)
  if(MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
    set(_mvksapi_implib "${_mvksapi_root}/lib/mvksapi.lib")
  else()
    set(_mvksapi_implib "${_mvksapi_root}/lib/libmvksapi.dll.a")
  endif()
  add_library(mvksapi::mvksapi SHARED IMPORTED)
  set_target_properties(mvksapi::mvksapi PROPERTIES
    IMPORTED_LOCATION "${_mvksapi_root}/bin/mvksapi.dll"
    IMPORTED_IMPLIB "${_mvksapi_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_mvksapi_root}/include")
  unset(_mvksapi_implib)
endif()

unset(_mvksapi_root)
