# Debian packages with CPack, one per install component:
#   libnemlo1     runtime      the shared library
#   libnemlo-dev  development  headers, the .so link, nemlo.pc, the CMake package, nemlo(3)
#   nemlo-tools   tools        nemlo, nemlo-sim, nemlo-gateway (with its systemd unit) and their manual pages
# scripts/package.sh configures for them (prefix /usr, Debian's build flags)
# and runs cpack; every package carries the licence as a machine-readable
# copyright file and the changelog, compressed, in /usr/share/doc/<package>.
set(NEMLO_MAINTAINER "The Nemlo authors <maintainers@nemlo.example.org>")
set(nemlo_packages runtime libnemlo${PROJECT_VERSION_MAJOR} development libnemlo-dev tools nemlo-tools)

if(NEMLO_DEBIAN_DOCS)
  # The changelog in Debian's format, dated from the release in CHANGELOG.md.
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md nemlo_release REGEX "^## \\[${PROJECT_VERSION}\\] - ")
  string(REGEX REPLACE ".* - ([0-9-]+)$" "\\1" nemlo_release_date "${nemlo_release}")
  if(NOT nemlo_release_date MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
    message(FATAL_ERROR "CHANGELOG.md has no entry '## [${PROJECT_VERSION}] - YYYY-MM-DD'")
  endif()
  execute_process(COMMAND date -u -R -d "${nemlo_release_date} 12:00" OUTPUT_VARIABLE NEMLO_RELEASE_DATE_RFC2822
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  find_program(NEMLO_GZIP gzip REQUIRED)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE NEMLO_LICENSE_TEXT)
  # A DEP-5 license paragraph: every line indented, blank lines as " .".
  string(REGEX REPLACE "\n+$" "" NEMLO_LICENSE_TEXT "${NEMLO_LICENSE_TEXT}")
  string(REGEX REPLACE "^MIT License\n\n" "" NEMLO_LICENSE_TEXT "${NEMLO_LICENSE_TEXT}")
  string(REGEX MATCH "Copyright \\(c\\) ([0-9]+) ([^\n]+)" nemlo_copyright_line "${NEMLO_LICENSE_TEXT}")
  set(NEMLO_COPYRIGHT "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  string(REGEX REPLACE "^Copyright[^\n]*\n\n" "" NEMLO_LICENSE_TEXT "${NEMLO_LICENSE_TEXT}")
  string(REPLACE "\n\n" "\n.\n" NEMLO_LICENSE_TEXT "${NEMLO_LICENSE_TEXT}")
  string(REPLACE "\n" "\n " NEMLO_LICENSE_TEXT "${NEMLO_LICENSE_TEXT}")
  set(NEMLO_LICENSE_TEXT " ${NEMLO_LICENSE_TEXT}")

  set(nemlo_list ${nemlo_packages})
  while(nemlo_list)
    list(POP_FRONT nemlo_list component package)
    set(NEMLO_PACKAGE ${package})
    set(dir ${PROJECT_BINARY_DIR}/debian/${package})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${dir}/copyright @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${dir}/changelog @ONLY)
    execute_process(COMMAND ${NEMLO_GZIP} -9nf ${dir}/changelog COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${dir}/copyright ${dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            COMPONENT ${component})
  endwhile()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nemlo)
set(CPACK_PACKAGE_VENDOR "The Nemlo authors")
set(CPACK_PACKAGE_CONTACT "${NEMLO_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with its own synopsis; cpack_options.cmake
# keeps CPack from putting the project's summary in front of it.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/debian/cpack_options.cmake)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NEMLO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file of the package with the library: libnemlo 1 libnemlo1 (= version).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The tools need libnemlo.so.1 from this build, not from the system.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(nemlo_common_description
"Nemlo sensors measure and stream 16-bit values and keep their settings in
parameter bytes saved to flash. The library reaches them over a serial port
of the host or through an FTDI USB-to-serial bridge, with 30 flat C functions,
each one complete exchange with one sensor.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libnemlo${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# ldconfig runs from its trigger; the maintainer scripts given here keep
# CPack from writing ones that call it as well.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
    ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"driver library for Nemlo measuring sensors
${nemlo_common_description}

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libnemlo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libnemlo${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"driver library for Nemlo measuring sensors - development files
${nemlo_common_description}

This package holds what building a program against the library needs: the C
header Nemlo.h, the C++17 header nemlo.hpp, the pkg-config file, the CMake
package (find_package(Nemlo)) and the nemlo(3) manual page.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME nemlo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libnemlo${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"command line, MQTT gateway and a simulated sensor for Nemlo sensors
${nemlo_common_description}

This package holds nemlo, which runs every operation from a shell (identify,
measure, stream, read and write parameters, flash, raw frames, list ports),
nemlo-gateway, a daemon that publishes a host's sensors to an MQTT broker
through a durable queue (with a systemd unit), and nemlo-sim, which serves a
simulated sensor on a pseudo-terminal.")

include(CPack)
