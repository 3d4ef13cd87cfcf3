# Cross-compiles Nemlo for 32-bit Windows with mingw-w64. Without a 32-bit
# Wine nothing built here can run, so no emulator is set: the tests of this
# tree only inspect the built files. Pass CMAKE_CROSSCOMPILING_EMULATOR
# (e.g. wine-run.sh and a prefix) where a 32-bit Wine exists.
set(CMAKE_SYSTEM_PROCESSOR X86)
set(NEMLO_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
