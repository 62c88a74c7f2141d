# Cross build for 64-bit Windows with mingw-w64 (posix-threads flavour);
# ctest runs the programs under Wine with a prefix inside the build tree.
# Wine's own chatter is off, and so are Mono, Gecko and the crash debugger
# (a program that crashes must fail its test, not end in winedbg).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(VARNELO_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine loader used to run the Windows programs")
set(VARNELO_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix for the tests")
set(CMAKE_CROSSCOMPILING_EMULATOR
    env "WINEPREFIX=${VARNELO_WINEPREFIX}" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe="
    ${VARNELO_WINE})
