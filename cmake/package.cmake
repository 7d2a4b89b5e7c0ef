# The Debian package, from the install rules: `cpack -G DEB` in a configured
# tree (scripts/package.sh). Registration in the machine store is left to the
# maintainer scripts, which run on the target with its final paths.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telquin)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# The package's own revision of the project version: 3.5.0-1.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(TELQUIN_PACKAGE_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(CPACK_PACKAGE_VENDOR "Telquin")
set(TELQUIN_MAINTAINER "Telquin maintainers <maintainers@telquin.example>" CACHE STRING
  "Maintainer of the Debian package: name <address>")
set(CPACK_PACKAGE_CONTACT "${TELQUIN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Wireless sensor network telemetry: the Telquin COM server and the Orvian viewer")
set(CPACK_PACKAGE_DESCRIPTION
  "Telquin serves a wireless network of battery-powered sensor devices through a
base station driver, as an in-process COM server with one class,
Telquin.DataProvider. The package holds the server, a simulated base station
driver, the COM runtime with its registration tool regsvr, the Orvian viewer,
the telquin-monitor client, headers and CMake and pkg-config files for client
programs, and a Python automation client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)

# Runtime dependencies: the run-time halves of what scripts/install.sh builds with.
set(telquin_depends "libc6, libstdc++6, libglib2.0-0, python3")
if(TARGET Orvian)
  string(APPEND telquin_depends
    ", libqt6core6, libqt6gui6, libqt6widgets6, qt6-qpa-plugins, fonts-dejavu-core, xdg-utils")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${telquin_depends}")

# The package's change log, where Debian keeps it.
configure_file(packaging/debian/changelog.in "${CMAKE_BINARY_DIR}/packaging/changelog.Debian" @ONLY)
telquin_gzip("${CMAKE_BINARY_DIR}/packaging/changelog.Debian" "${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz")
install(FILES "${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/telquin"
  COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES packaging/debian/lintian-overrides DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
  RENAME telquin COMPONENT Debian EXCLUDE_FROM_ALL)

# Everything but the install-time registration.
set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(component Runtime Viewer Development Python Debian Unspecified)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${component};/")
endforeach()

set(TELQUIN_PACKAGED_REGSVR "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/regsvr")
set(TELQUIN_PACKAGED_SERVER "${CPACK_PACKAGING_INSTALL_PREFIX}/${TELQUIN_PRIVATE_DIR}/libTelquin.so")
# The /usr prefix keeps its state in /var.
set(prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
cmake_language(EVAL CODE "${telquin_store_rule}")
set(TELQUIN_PACKAGED_STORE "${store_path}")
set(TELQUIN_PACKAGED_PYTHON "${CPACK_PACKAGING_INSTALL_PREFIX}/${TELQUIN_PYTHON_DIR}/telquin")
foreach(script postinst prerm postrm)
  configure_file(packaging/debian/${script}.in "${CMAKE_BINARY_DIR}/packaging/${script}" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/${script}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
