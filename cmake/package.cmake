# Debian packages with CPack: license-server (the headless server, the
# "server" component) and license-server-gui (the window, the "gui"
# component, depending on license-server of the same version). Build them
# with `./dev.sh package`, or `cpack -B DIR` in a build tree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME license-server)
set(CPACK_PACKAGE_VENDOR "license-server developers")
set(CPACK_PACKAGE_CONTACT "license-server developers <license-server@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Debian packages install under /usr, whatever prefix the build tree has.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server libclient clientdev)
if(TARGET license-server-gui-exe)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()
set(CPACK_COMPONENT_GUI_DEPENDS server)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/license-server")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME license-server)
# First line: the summary; the rest: the long description.
set(CPACK_DEBIAN_SERVER_DESCRIPTION "Floating-licence seat server (headless)
Hands out concurrent-use seats of imported licence documents over mutually
authenticated TLS, as a systemd service running as its own user. Includes
the command-line tools and license-server-identity, which makes the TLS
identity. The desktop window is in license-server-gui.")
# The identity script needs the openssl command; OIDC discovery loads
# libcurl4 at run time, where the shared-library scan does not see it.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "openssl, libcurl4")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_GUI_PACKAGE_NAME license-server-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_GUI_DESCRIPTION "Floating-licence seat server: desktop window
The License Manager window of license-server, started by license-server gui:
the licences and the OAuth / SSO settings of a data directory.")

# The window needs an OpenGL driver (Mesa's software one will do); fonts for
# ids in other scripts are optional.
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "libgl1-mesa-dri, libglx-mesa0")
set(CPACK_DEBIAN_GUI_PACKAGE_SUGGESTS "fonts-noto-cjk | fonts-wqy-microhei")

# The client library for applications (license-client/CMakeLists.txt).
set(CPACK_DEBIAN_LIBCLIENT_PACKAGE_NAME liblicense-client1)
set(CPACK_DEBIAN_LIBCLIENT_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBCLIENT_DESCRIPTION "Floating-licence seats for applications: shared library
liblicense-client checks seats of a license-server out, keeps them with
heartbeats from a thread of its own, reconnects to other servers without ever
holding two seats for one, and checks them in. C interface with a stable ABI.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_LIBCLIENT_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/license-client/debian/triggers)
set(CPACK_DEBIAN_CLIENTDEV_PACKAGE_NAME liblicense-client-dev)
set(CPACK_DEBIAN_CLIENTDEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_CLIENTDEV_DESCRIPTION "Floating-licence seats for applications: development files
The C header license_client.h, the header-only C++ wrapper license_client.hpp
and the pkg-config file license-client.pc of liblicense-client.")
set(CPACK_COMPONENT_CLIENTDEV_DEPENDS libclient)

include(CPack)
