# What `cmake --install` puts under the prefix, by component:
#   runtime      the shared library (libnemlo.so.1 and its versioned file; Nemlo.dll)
#   development  headers, the .so link or import library, Nemlo.def, the CMake
#                package, nemlo.pc, nemlo(3)
#   tools        nemlo, nemlo-sim, nemlo-gateway, their manual pages, the
#                gateway's systemd unit
include(CMakePackageConfigHelpers)

set(NEMLO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Nemlo)

install(TARGETS nemlo EXPORT NemloTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/Nemlo.h ${PROJECT_SOURCE_DIR}/include/nemlo.hpp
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

# nemlo.pc names the prefix given at install time (cmake --install --prefix),
# not the one configured, so it is written while installing.
if(NOT WIN32)
  set(nemlo_pc_in ${PROJECT_SOURCE_DIR}/cmake/nemlo.pc.in)
  set(nemlo_pc ${PROJECT_BINARY_DIR}/package/nemlo.pc)
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(nemlo_pc_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(nemlo_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  install(CODE "
    set(NEMLO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(NEMLO_PC_LIBDIR [[${nemlo_pc_LIBDIR}]])
    set(NEMLO_PC_INCLUDEDIR [[${nemlo_pc_INCLUDEDIR}]])
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
    configure_file(\"${nemlo_pc_in}\" \"${nemlo_pc}\" @ONLY)
  " COMPONENT development)
  install(FILES ${nemlo_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endif()

# The licence and the changelog: in share/doc/Nemlo, or for the Debian
# packages as each package's copyright and changelog.gz (packaging.cmake).
option(NEMLO_DEBIAN_DOCS "Install copyright and changelog.gz per Debian package in share/doc" OFF)
if(NOT NEMLO_DEBIAN_DOCS)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT runtime)
endif()

if(TARGET nemlo_tool AND TARGET nemlo-sim)
  install(TARGETS nemlo_tool nemlo-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# The gateway and its systemd unit (lib/systemd/system, which systemd reads
# under /usr and / alike), naming the installed binary.
if(TARGET nemlo-gateway)
  install(TARGETS nemlo-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  set(NEMLO_GATEWAY_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/nemlo-gateway)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/nemlo-gateway.service.in
                 ${PROJECT_BINARY_DIR}/package/nemlo-gateway.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/nemlo-gateway.service DESTINATION lib/systemd/system COMPONENT tools)
endif()
