# Installation: `cmake --install` into any prefix, and the Debian package made
# from the same rules (cmake/package.cmake).
#
#   bin/                       regsvr, telquin-demo, telquin-monitor, telquin-station, Orvian (a link)
#   lib/telquin/               libTelquin.so, libplatform.so, ZebDrv.dll, Orvian and
#                              its skin: the private folder that is also the system
#                              folder when SystemRoot is unset
#   var/lib/telquin/           com-registry.ini, the machine registration store: run-time
#                              state, so in the local state folder (/var/lib/telquin
#                              for the /usr prefix)
#   share/applications/, share/icons/, share/metainfo/, share/man/, share/doc/telquin/
#   include/telquin/, lib/cmake/Telquin/, lib/<arch>/pkgconfig/telquin.pc   for clients
#   lib/python3/dist-packages/telquin/                                the Python client
#
# Every installed file finds the others relative to itself, so the tree can be
# moved or staged (DESTDIR, packaging) as a whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TELQUIN_PRIVATE_DIR "${CMAKE_INSTALL_LIBDIR}/telquin")
set(TELQUIN_PYTHON_DIR "lib/python3/dist-packages" CACHE STRING
    "Folder for the Python client, relative to the prefix (Debian's path for /usr)")

# Relations between installed folders, independent of the prefix.
function(telquin_relative out from to)
  file(RELATIVE_PATH rel "/prefix/${from}" "/prefix/${to}")
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()
telquin_relative(bin_to_private "${CMAKE_INSTALL_BINDIR}" "${TELQUIN_PRIVATE_DIR}")
telquin_relative(private_to_prefix "${TELQUIN_PRIVATE_DIR}" "")
telquin_relative(python_to_private "${TELQUIN_PYTHON_DIR}/telquin" "${TELQUIN_PRIVATE_DIR}")

# The platform library finds the machine store from its own folder: the
# prefix, then its local state folder (the same rule as telquin_store_path).
set_property(SOURCE ${CMAKE_SOURCE_DIR}/platform/com/registry.cpp DIRECTORY ${CMAKE_SOURCE_DIR}/platform
  APPEND PROPERTY COMPILE_DEFINITIONS "COM_PREFIX_FROM_LIBRARY=\"${private_to_prefix}\""
  "COM_LOCAL_STATE_DIR=\"${CMAKE_INSTALL_LOCALSTATEDIR}\"")
# The machine store of an installation into `prefix`: its local state folder,
# /var for the /usr prefix as GNUInstallDirs has it.
set(telquin_store_rule "
  string(REGEX REPLACE \"/+\$\" \"\" bare \"\${prefix}\")
  set(state \"${CMAKE_INSTALL_LOCALSTATEDIR}\")
  if(NOT IS_ABSOLUTE \"\${state}\")
    if(bare STREQUAL \"/usr\" OR bare STREQUAL \"\")
      set(state \"/\${state}\")
    else()
      set(state \"\${bare}/\${state}\")
    endif()
  endif()
  set(store_path \"\${state}/lib/telquin/com-registry.ini\")")

# ---- Runtime: the server, the driver, the platform library and the tools ----
install(TARGETS Telquin platform ZebDrv
  LIBRARY DESTINATION "${TELQUIN_PRIVATE_DIR}" COMPONENT Runtime NAMELINK_SKIP)

set(telquin_programs regsvr telquin-demo telquin-station)
if(TARGET telquin-monitor)
  list(APPEND telquin_programs telquin-monitor)
endif()
set_target_properties(${telquin_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_private}")
install(TARGETS ${telquin_programs} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)

set(telquin_man_pages doc/man/regsvr.1 doc/man/telquin-demo.1 doc/man/telquin-station.1
  doc/man/telquin-catalogue.5)
# The station server as a service, one instance per station.
install(FILES packaging/telquin-station@.service DESTINATION lib/systemd/system COMPONENT Runtime)
if(TARGET telquin-monitor)
  list(APPEND telquin_man_pages doc/man/telquin-monitor.1)
endif()

# ---- Viewer: the program beside its skin, a link on the path, its menu entry ----
if(TARGET Orvian)
  install(TARGETS Orvian RUNTIME DESTINATION "${TELQUIN_PRIVATE_DIR}" COMPONENT Viewer)
  file(GLOB_RECURSE orvian_skin "${CMAKE_SOURCE_DIR}/viewer/*Orvian.cjstyles")
  if(orvian_skin)
    list(GET orvian_skin 0 orvian_skin)
    install(FILES "${orvian_skin}" DESTINATION "${TELQUIN_PRIVATE_DIR}" COMPONENT Viewer)
  else()  # made by the build beside the program, if at all
    install(FILES "$<TARGET_FILE_DIR:Orvian>/Orvian.cjstyles" DESTINATION "${TELQUIN_PRIVATE_DIR}"
      COMPONENT Viewer OPTIONAL)
  endif()
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/Orvian\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(REMOVE \"\${link}\")
    file(CREATE_LINK \"${bin_to_private}/Orvian\" \"\${link}\" SYMBOLIC)
    message(STATUS \"Installing: \${link} -> ${bin_to_private}/Orvian\")" COMPONENT Viewer)
  install(FILES packaging/orvian.desktop DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
    COMPONENT Viewer)
  foreach(size 16 24 32 48)
    install(FILES viewer/resources/icons/${size}-32.png
      DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
      RENAME orvian.png COMPONENT Viewer)
  endforeach()
  install(FILES packaging/icons/orvian.svg DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps"
    COMPONENT Viewer)
  # The software centres' description, with the README's picture of the window
  # as published on the project's pages (its size read from the picture).
  set(TELQUIN_HOMEPAGE "https://telquin.example/" CACHE STRING "The project's home page")
  set(ORVIAN_SCREENSHOT_URL "${TELQUIN_HOMEPAGE}screenshots/orvian.png" CACHE STRING
    "Where docs/orvian.png is published, for the AppStream description")
  file(READ docs/orvian.png png_size OFFSET 16 LIMIT 8 HEX)
  string(SUBSTRING "${png_size}" 0 8 ORVIAN_SCREENSHOT_WIDTH)
  string(SUBSTRING "${png_size}" 8 8 ORVIAN_SCREENSHOT_HEIGHT)
  math(EXPR ORVIAN_SCREENSHOT_WIDTH "0x${ORVIAN_SCREENSHOT_WIDTH}")
  math(EXPR ORVIAN_SCREENSHOT_HEIGHT "0x${ORVIAN_SCREENSHOT_HEIGHT}")
  configure_file(packaging/orvian.metainfo.xml.in
    "${CMAKE_BINARY_DIR}/install/org.telquin.orvian.metainfo.xml" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/install/org.telquin.orvian.metainfo.xml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo" COMPONENT Viewer)
  list(APPEND telquin_man_pages doc/man/Orvian.1)
endif()

# Compressed as Debian keeps documentation: best compression, and neither
# name nor time stamp inside, so the same page gives the same bytes.
find_program(TELQUIN_GZIP gzip)
function(telquin_gzip source output)
  if(TELQUIN_GZIP)
    execute_process(COMMAND "${TELQUIN_GZIP}" -9nc "${source}" OUTPUT_FILE "${output}"
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${source} failed")
    endif()
  else()
    file(ARCHIVE_CREATE OUTPUT "${output}" PATHS "${source}" FORMAT raw COMPRESSION GZip
      COMPRESSION_LEVEL 9)
  endif()
endfunction()

# Manual pages carry the project's version; made again when a page changes.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install/man")
foreach(page ${telquin_man_pages})
  get_filename_component(name "${page}" NAME)
  get_filename_component(section "${page}" LAST_EXT)
  string(SUBSTRING "${section}" 1 -1 section)
  configure_file("${page}" "${CMAKE_BINARY_DIR}/install/man/${name}" @ONLY)
  telquin_gzip("${CMAKE_BINARY_DIR}/install/man/${name}" "${CMAKE_BINARY_DIR}/install/man/${name}.gz")
  install(FILES "${CMAKE_BINARY_DIR}/install/man/${name}.gz"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT Runtime)
endforeach()
install(FILES packaging/debian/copyright DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/telquin" COMPONENT Runtime)

# ---- Development: the binary interface, the COM runtime, CMake and pkg-config ----
install(FILES library/Telquin.h library/TelquinPacketInfo.h library/TelquinCatalogue.h library/TelquinRemote.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/telquin/library"
  COMPONENT Development)
install(FILES platform/com/types.h platform/com/runtime.h platform/com/ptr.h
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/telquin/platform/com" COMPONENT Development)

set(TELQUIN_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Telquin")
configure_package_config_file(cmake/TelquinConfig.cmake.in
  "${CMAKE_BINARY_DIR}/install/TelquinConfig.cmake"
  INSTALL_DESTINATION "${TELQUIN_CMAKE_DIR}"
  PATH_VARS TELQUIN_PRIVATE_DIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/install/TelquinConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/install/TelquinConfig.cmake"
  "${CMAKE_BINARY_DIR}/install/TelquinConfigVersion.cmake"
  DESTINATION "${TELQUIN_CMAKE_DIR}" COMPONENT Development)

# The .pc file names this machine's libraries: in the architecture's folder
# where there is one (Debian's multiarch), so a cross build's pkg-config does
# not take it.
set(TELQUIN_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(TELQUIN_PKGCONFIG_DIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig")
endif()
telquin_relative(pc_to_prefix "${TELQUIN_PKGCONFIG_DIR}" "")
configure_file(cmake/telquin.pc.in "${CMAKE_BINARY_DIR}/install/telquin.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/install/telquin.pc"
  DESTINATION "${TELQUIN_PKGCONFIG_DIR}" COMPONENT Development)

# ---- Python: the automation client, pure Python ----
if(EXISTS "${CMAKE_SOURCE_DIR}/python/telquin")
  install(DIRECTORY python/telquin DESTINATION "${TELQUIN_PYTHON_DIR}" COMPONENT Python
    PATTERN __pycache__ EXCLUDE)
  file(WRITE "${CMAKE_BINARY_DIR}/install/_installed.py"
    "# Written by the install: where the private library folder lies from here.\n"
    "PRIVATE_DIR = \"${python_to_private}\"\n")
  install(FILES "${CMAKE_BINARY_DIR}/install/_installed.py"
    DESTINATION "${TELQUIN_PYTHON_DIR}/telquin" COMPONENT Python)
endif()

# ---- Examples, where Debian keeps them ----
install(FILES examples/CMakeLists.txt examples/main.cpp examples/python/print_packets.py
  examples/python/log_tag_csv.py examples/catalogue.ini DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/telquin/examples"
  COMPONENT Development)

# ---- Registration in the machine store, last, once everything is in place ----
# A staged install (DESTDIR) registers into the staged store and names the
# final paths in it. Packages leave this to their maintainer scripts.
install(CODE "
  set(root \"\$ENV{DESTDIR}\")
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(regsvr \"\${root}\${prefix}/${CMAKE_INSTALL_BINDIR}/regsvr\")
  set(server \"\${root}\${prefix}/${TELQUIN_PRIVATE_DIR}/libTelquin.so\")
  ${telquin_store_rule}
  set(store \"\${root}\${store_path}\")
  # Installed in place, the platform library finds its store itself.
  if(root)
    set(ENV{COM_MACHINE_REGISTRY} \"\${store}\")
  else()
    set(ENV{COM_MACHINE_REGISTRY} \"\")
  endif()
  execute_process(COMMAND \"\${regsvr}\" --system \"\${server}\"
    RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(failed)
    message(FATAL_ERROR \"Registering Telquin in the machine store failed: \${said}\")
  endif()
  message(STATUS \"Registered: \${said}\")
  if(root)
    file(REAL_PATH \"\${root}\${prefix}\" staged)
    file(READ \"\${store}\" text)
    string(REPLACE \"\${staged}/\" \"\${prefix}/\" text \"\${text}\")
    file(WRITE \"\${store}\" \"\${text}\")
  endif()" COMPONENT Registration)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
