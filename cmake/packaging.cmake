# Debian packages with CPack, one per install component:
#   libnemlo1     runtime      the shared library
#   libnemlo-dev  development  headers, the .so link, nemlo.pc, the CMake package, nemlo(3)
#   nemlo-tools   tools        nemlo, nemlo-sim and their manual pages
#   nemlo-gateway gateway      nemlo-gateway, its systemd unit, manual page and example configuration
# each with a -dbgsym package of its debug information where it has programs.
# scripts/package.sh configures for them (prefix /usr, Debian's build flags)
# and runs cpack; every package carries the licence as a machine-readable
# copyright file and the changelog, compressed, in /usr/share/doc/<package>.
set(NEMLO_MAINTAINER "The Nemlo authors <maintainers@nemlo.example.org>")
# A package per part built: the options, checked at the top level, say which.
set(nemlo_packages runtime libnemlo${PROJECT_VERSION_MAJOR} development libnemlo-dev)
if(NEMLO_BUILD_TOOLS)
  list(APPEND nemlo_packages tools nemlo-tools)
endif()
if(NEMLO_BUILD_GATEWAY)
  list(APPEND nemlo_packages gateway nemlo-gateway)
endif()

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

  # The programs are built with CLI11 (header only): its notice goes into
  # the copyright file of the packages that hold them.
  file(READ ${PROJECT_SOURCE_DIR}/packaging/licenses/CLI11.txt nemlo_cli11)
  string(REGEX MATCH "^Copyright \\(c\\) ([^\n]+)\n" nemlo_cli11_line "${nemlo_cli11}")
  set(nemlo_cli11_copyright "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^Copyright[^\n]*\n(All rights reserved\\.\n)?\n" "" nemlo_cli11 "${nemlo_cli11}")
  string(REGEX REPLACE "\n+$" "" nemlo_cli11 "${nemlo_cli11}")
  string(REPLACE "\n\n" "\n.\n" nemlo_cli11 "${nemlo_cli11}")
  string(REPLACE "\n" "\n " nemlo_cli11 "${nemlo_cli11}")
  set(nemlo_cli11_paragraphs "
Files: CLI11/*
Copyright: ${nemlo_cli11_copyright}
License: BSD-3-clause
Comment: CLI11, the header-only command-line parser, is built into the
 programs of this package.

License: BSD-3-clause
 ${nemlo_cli11}
")

  set(nemlo_list ${nemlo_packages})
  while(nemlo_list)
    list(POP_FRONT nemlo_list component package)
    set(NEMLO_PACKAGE ${package})
    if(component STREQUAL "tools" OR component STREQUAL "gateway")
      set(NEMLO_EMBEDDED_LICENSES "${nemlo_cli11_paragraphs}")
    else()
      set(NEMLO_EMBEDDED_LICENSES "")
    endif()
    set(dir ${PROJECT_BINARY_DIR}/debian/${package})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${dir}/copyright @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${dir}/changelog @ONLY)
    execute_process(COMMAND ${NEMLO_GZIP} -9nf ${dir}/changelog COMMAND_ERROR_IS_FATAL ANY)
    set(nemlo_docs ${dir}/copyright ${dir}/changelog.gz)
    # The release notes themselves, with the library.
    if(component STREQUAL "runtime")
      execute_process(COMMAND ${NEMLO_GZIP} -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG.md OUTPUT_FILE ${dir}/NEWS.md.gz
                      COMMAND_ERROR_IS_FATAL ANY)
      list(APPEND nemlo_docs ${dir}/NEWS.md.gz)
    endif()
    install(FILES ${nemlo_docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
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
# Stripped by CPack's DEB generator itself, which keeps the debug
# information apart (CPACK_DEBIAN_DEBUGINFO_PACKAGE below).
set(CPACK_STRIP_FILES OFF)
set(CPACK_COMPONENTS_ALL runtime development)
if(NEMLO_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(NEMLO_BUILD_GATEWAY)
  list(APPEND CPACK_COMPONENTS_ALL gateway)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NEMLO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Version policy: the library adds functions, never changes one, within a
# soname. The symbols file (cmake/debian/symbols, checked against the built
# library by the abi_debian_symbols test) gives a dependent package
# libnemlo1 (>= the release that brought the newest function it calls); the
# shlibs file, for tools that read no symbols file, asks for >= this release.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The tools need libnemlo.so.1 from this build, not from the system.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE nemlo)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
# The stripped debug information goes to one -dbgsym package per package
# with programs or libraries (/usr/lib/debug/.build-id/...).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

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
    ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm
    ${PROJECT_SOURCE_DIR}/cmake/debian/symbols)
# Installable beside the same package of another architecture. CMake 3.25's
# DEB generator writes no Multi-Arch field of its own: the line rides on the
# Source field, which it writes as given.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SOURCE "nemlo\nMulti-Arch: same")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"driver library for Nemlo measuring sensors
${nemlo_common_description}

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libnemlo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SOURCE "nemlo\nMulti-Arch: same")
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
"command line and a simulated sensor for Nemlo sensors
${nemlo_common_description}

This package holds nemlo, which runs every operation from a shell (identify,
measure, stream, read and write parameters, flash, raw frames, list ports),
and nemlo-sim, which serves a simulated sensor on a pseudo-terminal.")

# The gateway alone brings libmosquitto, SQLite, OpenSSL and toml++. Its
# maintainer scripts follow debhelper's systemd conventions for a unit that
# is neither enabled nor started by installing (it needs a configuration
# first): systemd reloads on install, the unit stops on remove, and purging
# drops its enablement state and its queue.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME nemlo-gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "libnemlo${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/gateway/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/gateway/prerm ${PROJECT_SOURCE_DIR}/cmake/debian/gateway/postrm)
set(CPACK_COMPONENT_GATEWAY_DESCRIPTION
"MQTT gateway for Nemlo sensors
${nemlo_common_description}

This package holds nemlo-gateway, a daemon that publishes a host's sensors to
an MQTT broker through a durable queue, with its systemd unit and an example
configuration.")

# The source tarball: the tracked files of the commit checked out, as
# git archive packs them (cmake --build BUILD --target dist gives
# BUILD/nemlo-VERSION.tar.gz). CPack's package_source is held to the source
# without build trees or the repository, should anyone run it.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  add_custom_target(dist
    COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} archive --format=tar.gz --prefix=nemlo-${PROJECT_VERSION}/
            -o ${PROJECT_BINARY_DIR}/nemlo-${PROJECT_VERSION}.tar.gz HEAD
    COMMENT "Packing the tracked files into nemlo-${PROJECT_VERSION}.tar.gz"
    VERBATIM)
endif()
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME nemlo-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\.git" "/build/" "/__pycache__/" "\\.pyc$")

include(CPack)
