# Run by cmake --install (install.cmake): writes the gateway's (or
# nemlo-view's) systemd unit for the prefix being installed to. Relative directories are taken under
# CMAKE_INSTALL_PREFIX; the configuration directory is /etc for the prefixes
# / and /usr and /etc/opt/X for /opt/X, as GNUInstallDirs has it.
#   NEMLO_UNIT_TEMPLATE   nemlo-gateway.service.in
#   NEMLO_UNIT_BINDIR, NEMLO_UNIT_SYSCONFDIR, NEMLO_UNIT_DIR
#   NEMLO_UNIT_NAME       the unit's name without .service (nemlo-gateway)
# The prefix without a trailing slash, so / gives /bin, not //bin.
string(REGEX REPLACE "/+$" "" nemlo_prefix "${CMAKE_INSTALL_PREFIX}")
foreach(dir NEMLO_UNIT_BINDIR NEMLO_UNIT_DIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${nemlo_prefix}/${${dir}}")
  endif()
endforeach()
if(NOT IS_ABSOLUTE "${NEMLO_UNIT_SYSCONFDIR}")
  if(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(NEMLO_UNIT_SYSCONFDIR "/${NEMLO_UNIT_SYSCONFDIR}")
  elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/(.+)$")
    set(NEMLO_UNIT_SYSCONFDIR "/${NEMLO_UNIT_SYSCONFDIR}/opt/${CMAKE_MATCH_1}")
  else()
    set(NEMLO_UNIT_SYSCONFDIR "${nemlo_prefix}/${NEMLO_UNIT_SYSCONFDIR}")
  endif()
endif()
set(NEMLO_GATEWAY_BINARY "${NEMLO_UNIT_BINDIR}/nemlo-gateway")
set(NEMLO_GATEWAY_CONFIG "${NEMLO_UNIT_SYSCONFDIR}/nemlo-gateway.toml")
set(NEMLO_VIEW_BINARY "${NEMLO_UNIT_BINDIR}/nemlo-view")
set(NEMLO_VIEW_DEFAULTS "${NEMLO_UNIT_SYSCONFDIR}/default/nemlo-view")
if(NOT NEMLO_UNIT_NAME)
  set(NEMLO_UNIT_NAME nemlo-gateway)
endif()
file(READ "${NEMLO_UNIT_TEMPLATE}" nemlo_unit)
string(CONFIGURE "${nemlo_unit}" nemlo_unit @ONLY)

set(nemlo_unit_file "${NEMLO_UNIT_DIR}/${NEMLO_UNIT_NAME}.service")
message(STATUS "Installing: $ENV{DESTDIR}${nemlo_unit_file}")
file(WRITE "$ENV{DESTDIR}${nemlo_unit_file}" "${nemlo_unit}")
file(CHMOD "$ENV{DESTDIR}${nemlo_unit_file}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${nemlo_unit_file}")
