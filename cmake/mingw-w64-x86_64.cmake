# Cross-compiles Nemlo for 64-bit Windows with mingw-w64; test programs run
# under Wine (see wine-run.sh).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(NEMLO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

find_program(NEMLO_WINE_PROGRAM NAMES wine64 wine)
if(NEMLO_WINE_PROGRAM AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # A Wine prefix of the build's own, made on first use.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
endif()
