# Nemlo's CMake package in the Windows SDK: find_package(Nemlo 1.2 REQUIRED)
# with CMAKE_PREFIX_PATH (or Nemlo_DIR) at the SDK's folder, then
#   target_link_libraries(app PRIVATE Nemlo::nemlo)
# gives the headers and the import library of the architecture being built
# (x64\ or x86\): Nemlo.lib for MSVC and clang-cl, libNemlo.dll.a for MinGW.
# Nemlo.dll is the target's IMPORTED_LOCATION, for copying beside the program:
#   add_custom_command(TARGET app POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy_if_different
#                      $<TARGET_FILE:Nemlo::nemlo> $<TARGET_FILE_DIR:app>)
get_filename_component(_nemlo_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_nemlo_arch x64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_nemlo_arch x86)
else()
  set(Nemlo_FOUND FALSE)
  set(Nemlo_NOT_FOUND_MESSAGE "Nemlo's SDK has x64 and x86 only; enable a language first (project(... C))")
  return()
endif()
if(MINGW)
  set(_nemlo_implib "${_nemlo_root}/${_nemlo_arch}/libNemlo.dll.a")
else()
  set(_nemlo_implib "${_nemlo_root}/${_nemlo_arch}/Nemlo.lib")
endif()

# A folder copied in part is said, not taken: the files the target names
# must all be there.
foreach(_nemlo_file "${_nemlo_root}/${_nemlo_arch}/Nemlo.dll" "${_nemlo_implib}" "${_nemlo_root}/include/Nemlo.h")
  if(NOT EXISTS "${_nemlo_file}")
    set(Nemlo_FOUND FALSE)
    set(Nemlo_NOT_FOUND_MESSAGE "Nemlo's SDK at ${_nemlo_root} lacks ${_nemlo_file}")
    unset(_nemlo_file)
    return()
  endif()
endforeach()
unset(_nemlo_file)

# Found before in this project: from this SDK it is the same target; one
# defined otherwise (another SDK, the sources added as a subproject) is
# said, not silently kept in place of this one.
if(TARGET Nemlo::nemlo)
  get_target_property(_nemlo_known Nemlo::nemlo IMPORTED_LOCATION)
  if(NOT _nemlo_known STREQUAL "${_nemlo_root}/${_nemlo_arch}/Nemlo.dll")
    set(Nemlo_FOUND FALSE)
    set(Nemlo_NOT_FOUND_MESSAGE
        "Nemlo::nemlo is already defined in this project (${_nemlo_known}), not by the SDK at ${_nemlo_root}")
  endif()
  unset(_nemlo_known)
else()
  add_library(Nemlo::nemlo SHARED IMPORTED)
  set_target_properties(Nemlo::nemlo PROPERTIES
    IMPORTED_LOCATION "${_nemlo_root}/${_nemlo_arch}/Nemlo.dll"
    IMPORTED_IMPLIB "${_nemlo_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_nemlo_root}/include")
endif()
unset(_nemlo_root)
unset(_nemlo_arch)
unset(_nemlo_implib)
