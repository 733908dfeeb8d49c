# Windows binaries run under Wine in a prefix private to this build folder.
find_program(WINE_PROGRAM wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
set(MVKSAPI_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(MVKSAPI_TEST_ENV
    "WINEPREFIX=${MVKSAPI_WINEPREFIX}"
    "WINEARCH=win32"
    "WINEDEBUG=-all"
    "WINEDLLOVERRIDES=mscoree,mshtml="
    "MVKSAPI_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "MVKSAPI_BINARY_DIR=${CMAKE_BINARY_DIR}")
