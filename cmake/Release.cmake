# What a host team receives, made by the build: version resources and PE time
# stamps of the shipped binaries, the MSVC import library, the CMake package
# files and the list scripts/package reads (package-files/package.env).
include(CMakePackageConfigHelpers)

# As the registry path "Software\Morvane\Kestrel 3" names them.
set(MVKSAPI_COMPANY "Morvane")
set(MVKSAPI_PRODUCT "Kestrel 3")
set(MVKSAPI_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)

# VERSIONINFO from the project version, compiled by windres into an object
# of its own (the RC language would be handed the C++ warning options).
function(mvks_version_resource target filetype description)
  get_target_property(out_name ${target} OUTPUT_NAME)
  if(NOT out_name)
    set(out_name ${target})
  endif()
  get_target_property(type ${target} TYPE)
  set(suffix ".exe")
  if(type STREQUAL "SHARED_LIBRARY")
    set(suffix ".dll")
  endif()
  set(MVKS_RC_FILETYPE ${filetype})
  set(MVKS_RC_DESCRIPTION "${description}")
  set(MVKS_RC_INTERNAL_NAME ${out_name})
  set(MVKS_RC_ORIGINAL_NAME ${out_name}${suffix})
  set(MVKS_RC_COMPANY "${MVKSAPI_COMPANY}")
  set(MVKS_RC_PRODUCT "${MVKSAPI_PRODUCT}")
  set(MVKS_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(rc ${CMAKE_BINARY_DIR}/versioninfo/${target}.rc)
  set(obj ${CMAKE_BINARY_DIR}/versioninfo/${target}.res.obj)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/VersionInfo.rc.in ${rc} @ONLY)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${rc} -o ${obj}
    DEPENDS ${rc}
    COMMENT "Version resource of ${out_name}${suffix}")
  # The rule lives in this folder; targets of other folders reach it through this one.
  add_custom_target(${target}_versioninfo DEPENDS ${obj})
  add_dependencies(${target} ${target}_versioninfo)
  target_sources(${target} PRIVATE ${obj})
endfunction()

# The linker stamps PE headers (and the export directory) with the time of
# the link unless SOURCE_DATE_EPOCH says otherwise.
function(mvks_reproducible_link target)
  if(MVKSAPI_SOURCE_DATE_EPOCH)
    set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK
                 "${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${MVKSAPI_SOURCE_DATE_EPOCH}")
  else()
    target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
  endif()
endfunction()

set(shipped mvksapi)
mvks_version_resource(mvksapi VFT_DLL "Kestrel 3 network API: TCP, TLS and session connections for host products")
if(TARGET ksnc)
  mvks_version_resource(ksnc VFT_APP "ksnc: netcat over mvksapi.dll")
  list(APPEND shipped ksnc)
endif()
if(TARGET ksdump)
  mvks_version_resource(ksdump VFT_APP "ksdump: network data dumps of mvksapi.dll as pcapng")
  list(APPEND shipped ksdump)
endif()
if(TARGET sessionsvc)
  mvks_version_resource(sessionsvc VFT_APP "Stand-in local session service for testing hosts of mvksapi.dll")
  list(APPEND shipped sessionsvc)
endif()
foreach(target ${shipped})
  mvks_reproducible_link(${target})
endforeach()

# Import library for MSVC (and clang in MSVC mode): short import format, the
# decorated stdcall symbols importing the undecorated names.
find_program(LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
set(MVKSAPI_MSVC_IMPLIB ${CMAKE_BINARY_DIR}/lib/mvksapi.lib)
if(LLVM_DLLTOOL)
  add_custom_command(OUTPUT ${MVKSAPI_MSVC_IMPLIB}
    COMMAND ${LLVM_DLLTOOL} -m i386 -k -d ${CMAKE_SOURCE_DIR}/src/mvksapi.def -D mvksapi.dll -l ${MVKSAPI_MSVC_IMPLIB}
    DEPENDS ${CMAKE_SOURCE_DIR}/src/mvksapi.def
    COMMENT "MSVC import library")
  add_custom_target(mvksapi_msvc_implib ALL DEPENDS ${MVKSAPI_MSVC_IMPLIB})
else()
  message(WARNING "llvm-dlltool not found (scripts/bootstrap installs llvm): no mvksapi.lib, no package")
endif()

# The CMake package of the zip; the version file refuses 64-bit hosts.
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/mvksapiConfig.cmake
               ${MVKSAPI_PACKAGE_FILES}/cmake/mvksapiConfig.cmake COPYONLY)
write_basic_package_version_file(${MVKSAPI_PACKAGE_FILES}/cmake/mvksapiConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)

# Everything scripts/package takes, by path. Values are single-quoted for the shell.
set(package_env
  "MVKSAPI_VERSION='${PROJECT_VERSION}'"
  "MVKSAPI_COMPANY='${MVKSAPI_COMPANY}'"
  "MVKSAPI_PRODUCT='${MVKSAPI_PRODUCT}'"
  "MVKSAPI_SOURCE_DATE_EPOCH='${MVKSAPI_SOURCE_DATE_EPOCH}'"
  "MVKSAPI_BUILD_DATE='${MVKSAPI_BUILD_DATE}'"
  "MVKSAPI_COMMIT='${MVKSAPI_COMMIT}'"
  "PKG_DLL='$<TARGET_FILE:mvksapi>'"
  "PKG_MINGW_IMPLIB='${MVKSAPI_IMPLIB}'"
  "PKG_MSVC_IMPLIB='${MVKSAPI_MSVC_IMPLIB}'"
  "PKG_DEF='${CMAKE_SOURCE_DIR}/src/mvksapi.def'"
  "PKG_HEADER='${CMAKE_SOURCE_DIR}/include/mvksapi.h'"
  "PKG_CMAKE_DIR='${MVKSAPI_PACKAGE_FILES}/cmake'"
  "PKG_OBJCOPY='${CMAKE_OBJCOPY}'"
  "OPENSSL_PREFIX='${OPENSSL_PREFIX}'"
  "MINIUPNPC_PREFIX='${MINIUPNPC_PREFIX}'")
foreach(target ksnc ksdump sessionsvc)
  if(TARGET ${target})
    string(TOUPPER ${target} name)
    list(APPEND package_env "PKG_${name}='$<TARGET_FILE:${target}>'")
  endif()
endforeach()
list(JOIN package_env "\n" package_env)
file(GENERATE OUTPUT ${MVKSAPI_PACKAGE_FILES}/package.env CONTENT "${package_env}\n")
