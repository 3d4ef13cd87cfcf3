# Shared part of the mingw-w64 toolchain files: included with
# NEMLO_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR already set.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)

# The posix thread model: std::thread and std::mutex in the tests need it.
set(CMAKE_C_COMPILER ${NEMLO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NEMLO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NEMLO_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${NEMLO_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${NEMLO_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${NEMLO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go inside every binary: Nemlo.dll (and
# each test program) then needs nothing beyond the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
