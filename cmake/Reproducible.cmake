# Same commit, same bytes: nothing in the shipped binaries may carry the time
# or the folder of a build.
#
# MVKSAPI_SOURCE_DATE_EPOCH is the one moment the binaries name: the caller's
# SOURCE_DATE_EPOCH, else the time of the checked-out commit, else none (then
# the build date is the day of configuration and PE time stamps are zero).
# It feeds the log header's build date (MVKSAPI_BUILD_DATE), the PE time
# stamps of the shipped binaries and the package's file times.

set(MVKSAPI_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
set(MVKSAPI_COMMIT "")

function(mvks_git out)
  execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
  if(NOT result EQUAL 0)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

find_package(Git QUIET)
if(GIT_FOUND)
  mvks_git(MVKSAPI_COMMIT rev-parse HEAD)
  if(NOT MVKSAPI_SOURCE_DATE_EPOCH)
    mvks_git(MVKSAPI_SOURCE_DATE_EPOCH log -1 --format=%ct)
  endif()
  # A new commit must reach the binaries without a fresh build folder.
  mvks_git(head_ref symbolic-ref -q HEAD)
  foreach(what HEAD ${head_ref} packed-refs)
    mvks_git(git_file rev-parse --path-format=absolute --git-path ${what})
    if(git_file AND EXISTS "${git_file}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_file}")
    endif()
  endforeach()
endif()

if(MVKSAPI_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  # string(TIMESTAMP) takes its time from SOURCE_DATE_EPOCH when it is set.
  set(ENV{SOURCE_DATE_EPOCH} "${MVKSAPI_SOURCE_DATE_EPOCH}")
else()
  set(MVKSAPI_SOURCE_DATE_EPOCH "")
  message(STATUS "No commit time or SOURCE_DATE_EPOCH: the build date is today's")
endif()
string(TIMESTAMP MVKSAPI_BUILD_DATE "%b %d %Y" UTC)

# Debug information names source files under one fixed root, wherever the
# checkout and the build folder are (gdb: set substitute-path /mvksapi DIR).
foreach(lang C CXX)
  string(APPEND CMAKE_${lang}_FLAGS
         " -ffile-prefix-map=${CMAKE_SOURCE_DIR}=/mvksapi -ffile-prefix-map=${CMAKE_BINARY_DIR}=/mvksapi/build")
endforeach()
