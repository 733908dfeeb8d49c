# Windows binaries run under Wine in a prefix private to this build folder.
find_program(WINE_PROGRAM wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
# win64: the tests run in a 64-bit prefix of their own, the DLL under WoW64
# (scripts/test sets it for its second run; scripts/wine-env picks the same).
set(MVKSAPI_TEST_WINEARCH win32 CACHE STRING "Wine prefix the tests run in: win32 or win64")
set_property(CACHE MVKSAPI_TEST_WINEARCH PROPERTY STRINGS win32 win64)
if(MVKSAPI_TEST_WINEARCH STREQUAL "win64")
  set(MVKSAPI_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix64)
  set(MVKSAPI_WINESERVER /usr/lib/wine/wineserver64)
elseif(MVKSAPI_TEST_WINEARCH STREQUAL "win32")
  set(MVKSAPI_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  # The 32-bit server, also where wine64 is installed beside it.
  set(MVKSAPI_WINESERVER /usr/lib/wine/wineserver32)
else()
  message(FATAL_ERROR "MVKSAPI_TEST_WINEARCH is win32 or win64, not ${MVKSAPI_TEST_WINEARCH}")
endif()
if(NOT EXISTS ${MVKSAPI_WINESERVER})
  set(MVKSAPI_WINESERVER wineserver)
endif()
set(MVKSAPI_TEST_ENV
    "WINEPREFIX=${MVKSAPI_WINEPREFIX}"
    "WINEARCH=${MVKSAPI_TEST_WINEARCH}"
    "WINESERVER=${MVKSAPI_WINESERVER}"
    "MVKSAPI_WINEARCH=${MVKSAPI_TEST_WINEARCH}"
    "WINEDEBUG=-all"
    "WINEDLLOVERRIDES=mscoree,mshtml="
    "MVKSAPI_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "MVKSAPI_BINARY_DIR=${CMAKE_BINARY_DIR}")
