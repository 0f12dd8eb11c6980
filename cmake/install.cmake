# `cmake --install`: the headless executable, the identity script, the man
# page, the systemd unit with its sysusers and tmpfiles configurations
# (component "server"), and the GUI executable (component "gui"). The Debian
# packages (cmake/package.cmake) are made of these two components.
option(LICENSE_SERVER_PACKAGING "Packaging build: the man page is required (scdoc)" OFF)

install(TARGETS license-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/make-tls-identity.sh
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME license-server-identity COMPONENT server)
if(TARGET license-server-gui-exe)
  install(TARGETS license-server-gui-exe RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/license-server
          COMPONENT gui)
endif()

# The man page, from scdoc source. Without scdoc the build goes on without it,
# except for a packaging build.
find_program(SCDOC_EXECUTABLE scdoc)
if(SCDOC_EXECUTABLE)
  set(LICENSE_SERVER_MAN ${PROJECT_BINARY_DIR}/man/license-server.1)
  add_custom_command(
    OUTPUT ${LICENSE_SERVER_MAN}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC_EXECUTABLE}
            ${PROJECT_SOURCE_DIR}/docs/license-server.1.scd ${LICENSE_SERVER_MAN}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/license-server.1.scd
    COMMENT "Writing the man page license-server(1)"
    VERBATIM)
  add_custom_target(man ALL DEPENDS ${LICENSE_SERVER_MAN})
  install(FILES ${LICENSE_SERVER_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
elseif(LICENSE_SERVER_PACKAGING)
  message(FATAL_ERROR "scdoc not found: the packages need it for the man page (package scdoc)")
else()
  message(STATUS "scdoc not found: the man page is neither built nor installed")
endif()

# systemd: the unit names the installed executable, so it is written at
# install time for the prefix installed to (cpack's is /usr); the copy made
# here names the configured prefix. The user, the state directory and its
# files come from sysusers.d and tmpfiles.d.
set(LICENSE_SERVER_UNIT_IN ${PROJECT_SOURCE_DIR}/packaging/systemd/license-server.service.in)
set(LICENSE_SERVER_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(${LICENSE_SERVER_UNIT_IN} ${PROJECT_BINARY_DIR}/systemd/license-server.service @ONLY)
install(CODE "
  set(LICENSE_SERVER_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${LICENSE_SERVER_UNIT_IN}\"
                 \"${PROJECT_BINARY_DIR}/systemd/install/license-server.service\" @ONLY)
  " COMPONENT server)
install(FILES ${PROJECT_BINARY_DIR}/systemd/install/license-server.service
        DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/sysusers.conf
        DESTINATION lib/sysusers.d RENAME license-server.conf COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/tmpfiles.conf
        DESTINATION lib/tmpfiles.d RENAME license-server.conf COMPONENT server)
