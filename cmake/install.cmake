# Installation and Debian packages.
#
#   cmake --install build                       programs, manual pages, completions, service
#   cpack --config build/CPackConfig.cmake      halvarin_*.deb and halvarin-server_*.deb
#
# The packages need the build configured with -DCMAKE_INSTALL_PREFIX=/usr.

include(GNUInstallDirs)

# Manual pages and completion scripts, written from the command definitions.
add_executable(halvarin-mangen ${PROJECT_SOURCE_DIR}/tools/mangen/main.cpp)
target_link_libraries(halvarin-mangen PRIVATE hv_cli hv_server)

set(HV_GEN ${PROJECT_BINARY_DIR}/generated/install)
set(HV_GENERATED ${HV_GEN}/halvarin.1.gz ${HV_GEN}/halvarin-server.8.gz ${HV_GEN}/halvarin.bash
                 ${HV_GEN}/_halvarin ${HV_GEN}/halvarin.fish ${HV_GEN}/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${HV_GENERATED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${HV_GEN}
  COMMAND halvarin-mangen ${HV_GEN}
  COMMAND gzip -9nf ${HV_GEN}/halvarin.1 ${HV_GEN}/halvarin-server.8
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${HV_GEN}/changelog.Debian.gz
  DEPENDS halvarin-mangen ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Writing manual pages and shell completions"
  VERBATIM)
add_custom_target(halvarin-docs ALL DEPENDS ${HV_GENERATED})

# The service unit names the installed paths.
set(HV_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(HV_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/halvarin-server.service.in ${HV_GEN}/halvarin-server.service @ONLY)

# halvarin: the agent.
install(TARGETS halvarin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${HV_GEN}/halvarin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT agent)
install(FILES ${HV_GEN}/halvarin.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME halvarin COMPONENT agent)
install(FILES ${HV_GEN}/_halvarin DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT agent)
install(FILES ${HV_GEN}/halvarin.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT agent)

# halvarin-server: the tunnel server and its service.
install(TARGETS halvarin-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${HV_GEN}/halvarin-server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
install(FILES ${HV_GEN}/halvarin-server.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/halvarin-server.default DESTINATION ${HV_SYSCONFDIR}/default
        RENAME halvarin-server COMPONENT server)

# Each package's copyright and Debian changelog; the changelog and the lintian
# overrides only go into the packages (cpack asks for each component by name).
foreach(comp_pkg agent:halvarin server:halvarin-server)
  string(REPLACE ":" ";" cp ${comp_pkg})
  list(GET cp 0 comp)
  list(GET cp 1 pkg)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg}
          COMPONENT ${comp})
  install(FILES ${HV_GEN}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg}
          COMPONENT ${comp} EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME ${pkg} COMPONENT ${comp} EXCLUDE_FROM_ALL)
endforeach()

# ---- Debian packages --------------------------------------------------------
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _hv_top LIMIT_COUNT 1)
set(HALVARIN_DEB_RELEASE "1" CACHE STRING "Debian revision of the packages")
if(NOT _hv_top MATCHES "^halvarin \\(${HALVARIN_VERSION}-${HALVARIN_DEB_RELEASE}\\)")
  message(WARNING "packaging/changelog does not begin with version ${HALVARIN_VERSION}-${HALVARIN_DEB_RELEASE}; "
                  "add an entry before building packages")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME halvarin)
set(CPACK_PACKAGE_VERSION ${HALVARIN_VERSION})
set(CPACK_PACKAGE_VENDOR "The halvarin developers")
set(CPACK_PACKAGE_CONTACT "Halvarin Developers <packages@halvarin.io>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL agent server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HALVARIN_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE halvarin)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME halvarin)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "expose a local web server or TCP service on a public URL
halvarin connects out to a tunnel server over TLS and forwards every public
connection the server receives for your tunnel back to a service on this
machine: \"halvarin http 3000\" gives a local web app a public https URL,
\"halvarin tcp 22\" gives SSH a public TCP port. It has a status view, named
tunnels in a YAML config file and a local request inspector that shows and
replays every HTTP exchange.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME halvarin-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "tunnel server and broker for halvarin agents
halvarin-server is the other end of halvarin's tunnels for a self-hosted,
single-host setup: it accepts agents over WebSocket (TLS optional), gives
each HTTP tunnel a public NAME.<domain> address and each TCP tunnel a public
port, and forwards public connections to the agents. The package ships a
sandboxed systemd service that reads its settings from
/etc/default/halvarin-server and its authtokens from a root-only file.")

set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-check.cmake)
include(CPack)
