# Install rules (GNUInstallDirs). Two components, one per Debian package that
# scripts/package builds:
#   client: tolvira, tolvira-sign-in, the images, the launcher the desktop entry
#           starts, the desktop entry, the hicolor icons and the AppStream metainfo;
#   server: tolvira-server, the local service stack, with its systemd unit,
#           options file and sample reverse-proxy configurations.
# The program finds its images through TOLVIRA_RESOURCE_DIR, which an installed
# build sets to the images' folder relative to the program's (see
# tolvira_resource_dir_for_install below); a build tree keeps them beside the program.
include(GNUInstallDirs)

# Linux only for now; the fuzz build has no programs to install.
if(TOLVIRA_BUILD_FUZZERS OR NOT UNIX)
  return()
endif()

set(tolvira_install_datadir "${CMAKE_INSTALL_DATADIR}/tolvira")

# The resource folder an installed program needs, relative to its own folder.
file(RELATIVE_PATH tolvira_resource_dir_for_install "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_DATADIR}/tolvira")
if(NOT TOLVIRA_RESOURCE_DIR STREQUAL tolvira_resource_dir_for_install)
  message(STATUS "TOLVIRA_RESOURCE_DIR is \"${TOLVIRA_RESOURCE_DIR}\": an installed program "
                 "finds its images only with -DTOLVIRA_RESOURCE_DIR=${tolvira_resource_dir_for_install}")
endif()

install(TARGETS tolvira tolvira-sign-in RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT client)
install(TARGETS tolvira-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)

install(FILES
        ${PROJECT_SOURCE_DIR}/images/start-96.png
        ${PROJECT_SOURCE_DIR}/images/stop-96.png
        ${PROJECT_SOURCE_DIR}/images/cross-96.png
        ${PROJECT_SOURCE_DIR}/images/settings-96.png
        ${PROJECT_SOURCE_DIR}/images/tolvira-32.ico
        DESTINATION ${tolvira_install_datadir}/images COMPONENT client)

# The launcher runs the program in $XDG_DATA_HOME/tolvira; the desktop entry
# names it by its installed path.
set(tolvira_launcher_dir "${CMAKE_INSTALL_LIBEXECDIR}/tolvira")
set(TOLVIRA_PROGRAM "${CMAKE_INSTALL_FULL_BINDIR}/tolvira")
configure_file(${PROJECT_SOURCE_DIR}/packaging/tolvira-launcher
               ${CMAKE_BINARY_DIR}/packaging/tolvira-launcher @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/tolvira-launcher
        DESTINATION ${tolvira_launcher_dir} COMPONENT client)
file(READ ${PROJECT_SOURCE_DIR}/packaging/tolvira.desktop tolvira_desktop_entry)
string(REPLACE "Exec=/usr/libexec/tolvira/tolvira-launcher"
               "Exec=${CMAKE_INSTALL_FULL_LIBEXECDIR}/tolvira/tolvira-launcher"
               tolvira_desktop_entry "${tolvira_desktop_entry}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/tolvira.desktop
     CONTENT "${tolvira_desktop_entry}" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tolvira.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.tolvira.Tolvira.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT client)

# The icon in the hicolor theme: the SVG source and the PNG sizes rendered from
# it by images/src/render.sh.
install(FILES ${PROJECT_SOURCE_DIR}/images/src/tolvira.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT client)
foreach(size IN ITEMS 16 22 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/images/hicolor/${size}x${size}/tolvira.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          COMPONENT client)
endforeach()

# The stack as a system service: the systemd unit (its ExecStart names the
# installed program), the options file it reads, and sample reverse-proxy
# configurations with the WebSocket upgrade.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # Where this system's systemd looks for packaged units (/lib/systemd/system
  # on Debian 12); a package installs there.
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_get_variable(tolvira_systemd_unit_dir systemd systemdsystemunitdir)
  endif()
endif()
if(NOT tolvira_systemd_unit_dir)
  set(tolvira_systemd_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(TOLVIRA_SERVER_PROGRAM "${CMAKE_INSTALL_FULL_BINDIR}/tolvira-server")
configure_file(${PROJECT_SOURCE_DIR}/packaging/server/tolvira-server.service
               ${CMAKE_BINARY_DIR}/packaging/tolvira-server.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tolvira-server.service
        DESTINATION ${tolvira_systemd_unit_dir} COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/server/server.conf
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tolvira COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/server/nginx-tolvira-server.conf
              ${PROJECT_SOURCE_DIR}/packaging/server/Caddyfile
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvira-server/examples COMPONENT server)
