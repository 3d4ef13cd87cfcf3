# What `cmake --install` puts under the prefix, by component:
#   runtime      the shared library (libnemlo.so.1 and its versioned file; Nemlo.dll)
#   development  headers, the .so link or import library, Nemlo.def, the CMake
#                package, nemlo.pc, nemlo(3)
#   tools        nemlo, nemlo-sim and their manual pages
#   gateway      nemlo-gateway, its manual page, systemd unit and example
#                configuration
#   view         nemlo-view, its manual page and systemd unit
include(CMakePackageConfigHelpers)

set(NEMLO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Nemlo)

install(TARGETS nemlo EXPORT NemloTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/Nemlo.h ${PROJECT_SOURCE_DIR}/include/NemloExt.h ${PROJECT_SOURCE_DIR}/include/nemlo.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(WIN32)
  install(FILES $<TARGET_PROPERTY:nemlo,NEMLO_DEF_FILE> DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RENAME Nemlo.def COMPONENT development)
endif()

# The CMake package: find_package(Nemlo 1.2) gives the imported target Nemlo::nemlo.
install(EXPORT NemloTargets NAMESPACE Nemlo:: DESTINATION ${NEMLO_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NemloConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/NemloConfig.cmake INSTALL_DESTINATION ${NEMLO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/NemloConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/NemloConfig.cmake ${PROJECT_BINARY_DIR}/package/NemloConfigVersion.cmake
  DESTINATION ${NEMLO_CMAKE_DIR} COMPONENT development)

# nemlo.pc finds the prefix from its own place (${pcfiledir}), so a prefix
# installed with any --prefix, or copied elsewhere afterwards, still names
# itself. Written when configuring: installing writes nothing here.
# The system's own prefix (/usr or /, where a distribution's packages go)
# is fixed: there nemlo.pc names it plainly, and pkg-config leaves its
# directories out of the flags as the system's.
if(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
  set(nemlo_relocatable_pc_default OFF)
else()
  set(nemlo_relocatable_pc_default ON)
endif()
option(NEMLO_RELOCATABLE_PKGCONFIG "nemlo.pc names its prefix relative to itself (\${pcfiledir})"
       ${nemlo_relocatable_pc_default})
if(NOT WIN32)
  set(NEMLO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(NOT NEMLO_RELOCATABLE_PKGCONFIG OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    # Or a libdir outside the prefix: nothing can be relative to the file.
    set(NEMLO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH nemlo_pc_up "/${NEMLO_PC_DIR}" "/")
    string(REGEX REPLACE "/$" "" nemlo_pc_up "${nemlo_pc_up}")
    set(NEMLO_PC_PREFIX "\${pcfiledir}/${nemlo_pc_up}")
  endif()
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(NEMLO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(NEMLO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/nemlo.pc.in ${PROJECT_BINARY_DIR}/package/nemlo.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/nemlo.pc DESTINATION ${NEMLO_PC_DIR} COMPONENT development)
endif()

# The licence and the changelog, in share/doc/Nemlo (a Debian package has
# its own copyright and changelog.gz instead: debian/not-installed).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT runtime)

if(NEMLO_BUILD_TOOLS)
  install(TARGETS nemlo_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(NOT WIN32)
    install(TARGETS nemlo-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endif()

# The gateway (component gateway), its example configuration and its systemd
# unit. The unit directory is relative to the prefix unless given absolute,
# e.g. -DNEMLO_SYSTEMD_UNITDIR=$(pkg-config --variable=systemdsystemunitdir systemd).
if(NEMLO_BUILD_GATEWAY)
  set(NEMLO_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
      "Where the gateway's systemd unit goes (relative to the prefix, or absolute)")
  install(TARGETS nemlo-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/nemlo-gateway.toml
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/nemlo-gateway/examples COMPONENT gateway)
  # The unit names the installed program and its configuration under the
  # prefix given at install time (cmake --install --prefix): made while
  # installing, by install_unit.cmake.
  install(CODE "
    set(NEMLO_UNIT_TEMPLATE [[${PROJECT_SOURCE_DIR}/packaging/systemd/nemlo-gateway.service.in]])
    set(NEMLO_UNIT_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
    set(NEMLO_UNIT_SYSCONFDIR [[${CMAKE_INSTALL_SYSCONFDIR}]])
    set(NEMLO_UNIT_DIR [[${NEMLO_SYSTEMD_UNITDIR}]])
    include([[${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake]])
  " COMPONENT gateway)

  # nemlo-view (component view): the program, its unit, and the licence of
  # the plotting library compiled into it.
  install(TARGETS nemlo-view RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT view)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/nemlo-view/web/uplot/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/nemlo-view RENAME uPlot-LICENSE COMPONENT view)
  install(CODE "
    set(NEMLO_UNIT_TEMPLATE [[${PROJECT_SOURCE_DIR}/tools/nemlo-view/nemlo-view.service.in]])
    set(NEMLO_UNIT_NAME nemlo-view)
    set(NEMLO_UNIT_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
    set(NEMLO_UNIT_SYSCONFDIR [[${CMAKE_INSTALL_SYSCONFDIR}]])
    set(NEMLO_UNIT_DIR [[${NEMLO_SYSTEMD_UNITDIR}]])
    include([[${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake]])
  " COMPONENT view)
endif()
