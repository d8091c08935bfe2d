# Installation as a system tool (man pages, service units, their settings,
# documentation) and the Debian package made from it with CPack:
#   cpack -G DEB --config build/CPackConfig.cmake
# Included from the top CMakeLists.txt after every program's folder, so that
# the rules below can see which programs are built.

set(PROBE_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(FILES ${PROJECT_SOURCE_DIR}/docs/probe.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The README and the guides an operator reads; the manual pages point to them.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/probe-options.md
              ${PROJECT_SOURCE_DIR}/docs/names.md
              ${PROBE_PKG_DIR}/copyright ${PROBE_PKG_DIR}/changelog
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package is built by this tree's own developers (a native package, no
# Debian revision), so its change log is the tree's: packaging/changelog, in
# Debian's format, whose first entry must name the version being built.
file(STRINGS ${PROBE_PKG_DIR}/changelog PROBE_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT PROBE_CHANGELOG_TOP MATCHES "^probe \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins \"${PROBE_CHANGELOG_TOP}\", not with an entry for "
                      "version ${PROJECT_VERSION}: add one there")
endif()

# Units and their settings files are written at install time, so that the
# program paths in them are those of the prefix really installed to (the
# package's /usr, or a --prefix given to cmake --install). Under /usr they go
# where Debian 12 keeps them: units in /lib/systemd/system, settings in
# /etc/default.
set(PROBE_UNITS probe@.service)
set(PROBE_DEFAULTS probe)
# Installed files kept compressed, relative to the prefix.
set(PROBE_GZIPPED ${CMAKE_INSTALL_MANDIR}/man8/probe.8 ${CMAKE_INSTALL_MANDIR}/man1/probeview.1
                  ${CMAKE_INSTALL_DOCDIR}/changelog)
set(PROBE_PKG_ENABLED_UNITS "")
if(TARGET probecollect)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/probecollect.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/collector.md ${PROJECT_SOURCE_DIR}/docs/web.md
                ${PROJECT_SOURCE_DIR}/docs/alerts.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  list(APPEND PROBE_UNITS probecollect.service)
  list(APPEND PROBE_DEFAULTS probecollect)
  list(APPEND PROBE_GZIPPED ${CMAKE_INSTALL_MANDIR}/man8/probecollect.8)
  set(PROBE_PKG_ENABLED_UNITS probecollect.service)
endif()

install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(prefix STREQUAL \"/usr\")
    set(unitdir /lib/systemd/system)
    set(sysconfdir /etc)
  else()
    set(unitdir \"\${prefix}/lib/systemd/system\")
    set(sysconfdir \"\${prefix}/etc\")
  endif()
  set(sbindir \"\${prefix}/${CMAKE_INSTALL_SBINDIR}\")
  foreach(unit ${PROBE_UNITS})
    file(READ \"${PROBE_PKG_DIR}/\${unit}\" text)
    string(REPLACE \"/usr/sbin/\" \"\${sbindir}/\" text \"\${text}\")
    string(REPLACE \"/etc/default/\" \"\${sysconfdir}/default/\" text \"\${text}\")
    file(WRITE \"\$ENV{DESTDIR}\${unitdir}/\${unit}\" \"\${text}\")
    file(CHMOD \"\$ENV{DESTDIR}\${unitdir}/\${unit}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unitdir}/\${unit}\")
  endforeach()
  foreach(name ${PROBE_DEFAULTS})
    # An operator's settings are never overwritten by a reinstall.
    if(NOT EXISTS \"\$ENV{DESTDIR}\${sysconfdir}/default/\${name}\" OR DEFINED ENV{DESTDIR})
      file(READ \"${PROBE_PKG_DIR}/default.\${name}\" text)
      file(WRITE \"\$ENV{DESTDIR}\${sysconfdir}/default/\${name}\" \"\${text}\")
      file(CHMOD \"\$ENV{DESTDIR}\${sysconfdir}/default/\${name}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      message(STATUS \"Installing: \$ENV{DESTDIR}\${sysconfdir}/default/\${name}\")
    endif()
  endforeach()
  # The collector's credentials directory, root's alone, which its unit
  # hands to the service with LoadCredential= (it must be there, even empty).
  if(\"${PROBE_PKG_ENABLED_UNITS}\" MATCHES probecollect)
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${sysconfdir}/probecollect/credentials\")
    file(CHMOD \"\$ENV{DESTDIR}\${sysconfdir}/probecollect/credentials\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    file(CHMOD \"\$ENV{DESTDIR}\${sysconfdir}/probecollect\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
  # Manual pages and the change log are kept compressed, as Debian's are
  # (gzip -9n: no name, no time stamp, so the package is the same from one
  # build to the next).
  foreach(file ${PROBE_GZIPPED})
    set(path \"\$ENV{DESTDIR}\${prefix}/\${file}\")
    if(EXISTS \"\${path}\")
      execute_process(COMMAND gzip -9nf \"\${path}\" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"gzip \${path} failed\")
      endif()
    endif()
  endforeach()
")

# The maintainer scripts start and stop the units as Debian's daemons do.
foreach(script postinst prerm postrm)
  configure_file(${PROBE_PKG_DIR}/${script}.in ${PROJECT_BINARY_DIR}/packaging/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
set(conffiles "")
foreach(name ${PROBE_DEFAULTS})
  string(APPEND conffiles "/etc/default/${name}\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${conffiles}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME probe)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Whoever builds the package to hand it out puts their own address here.
set(PROBE_PKG_CONTACT "probe developers <probe@example.org>" CACHE STRING
    "The package's Maintainer: name and mail address of whoever distributes it")
set(CPACK_PACKAGE_CONTACT "${PROBE_PKG_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network traffic probe, its report viewer and collector")
# The extended description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "probe captures one interface and counts every frame's bytes under its
EtherType, IP protocol or ports and its hosts, IPv4 and IPv6, and sends the
ten biggest of each to a viewer in one UDP datagram per interval.
probeview shows the reports on a terminal or as JSON lines; probecollect,
where built, stores the reports of many probes in ClickHouse.
One probe@<interface> service per interface starts with only the capture
capabilities, which the probe gives up once the capture is open.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jq")
if(TARGET probecollect)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jq, clickhouse-server")
  # The collector's page reads its chart library from that package's file
  # and, without it, serves a page with no charts.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjs-chart.js")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/postinst ${PROJECT_BINARY_DIR}/packaging/prerm
  ${PROJECT_BINARY_DIR}/packaging/postrm ${PROJECT_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
