# Cross-compiles Nemlo for 32-bit Windows with mingw-w64; test programs run
# under the 32-bit Wine loader (Debian's wine32:i386), in a 32-bit prefix
# (see wine-run.sh). Without that loader nothing built here can run: no
# emulator is set and the tests of this tree only inspect the built files.
set(CMAKE_SYSTEM_PROCESSOR X86)
set(NEMLO_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# /usr/bin/wine falls back to the 64-bit loader when the 32-bit one is
# missing, and that one runs no 32-bit program: look for the loader itself
# (where Debian puts it).
find_program(NEMLO_WINE32_PROGRAM NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NEMLO_WINE32_PROGRAM AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;--win32;${CMAKE_BINARY_DIR}/wineprefix")
endif()
