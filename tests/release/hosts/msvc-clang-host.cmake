# clang in MSVC mode (i686-pc-windows-msvc) linking with lld-link. There is no
# MSVC runtime or Windows SDK here: MinGW-w64's headers stand in for the SDK's
# (-fgnuc-version makes them take their GNU attribute spelling, _X86_ is what
# GCC predefines), the host uses no C runtime, and the few system functions
# it calls come from an import library made from kernel32.def beside this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER lld-link)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "-fgnuc-version=12 -D_X86_=1 -fno-stack-protector -isystem /usr/share/mingw-w64/include")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} -fno-exceptions -fno-rtti")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -Wl,/entry:HostEntry -Wl,/subsystem:console")
# No SDK or runtime libraries to link by default, and none the objects ask for.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,/nodefaultlib")
