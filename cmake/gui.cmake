# The desktop GUI: Dear ImGui with its GLFW / OpenGL 3 backends (shipped as
# sources by Debian), GLFW, OpenGL, the GTK 3 file chooser and stb_image.
find_package(OpenGL REQUIRED)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
set(IMGUI_BACKENDS_DIR /usr/share/doc/libimgui-dev/examples/backends)

file(GLOB LICENSE_SERVER_GUI_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/license-server/src/gui/*.cpp)
add_library(license-server-gui STATIC ${LICENSE_SERVER_GUI_SOURCES})
target_link_libraries(license-server-gui PUBLIC license-server-lib)
license_server_warnings(license-server-gui)
