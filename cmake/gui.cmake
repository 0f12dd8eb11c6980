# The desktop GUI: Dear ImGui with its GLFW / OpenGL 3 backends (shipped as
# sources by Debian), GLFW, OpenGL, the GTK 3 file chooser, stb_image and
# fontconfig (system fonts for the scripts of ids and names).
find_package(OpenGL REQUIRED)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
find_path(IMGUI_BACKEND_INCLUDE_DIR imgui_impl_glfw.h PATH_SUFFIXES imgui/backends REQUIRED)
set(IMGUI_BACKENDS_DIR /usr/share/doc/libimgui-dev/examples/backends)

# ---- ImGui backends -------------------------------------------------------
# Debian ships the backend sources as documentation, plain or gzip-compressed
# depending on the release; compressed ones are unpacked into the build tree.
set(IMGUI_BACKEND_SOURCES)
foreach(name imgui_impl_glfw.cpp imgui_impl_opengl3.cpp)
  if(EXISTS ${IMGUI_BACKENDS_DIR}/${name})
    list(APPEND IMGUI_BACKEND_SOURCES ${IMGUI_BACKENDS_DIR}/${name})
  elseif(EXISTS ${IMGUI_BACKENDS_DIR}/${name}.gz)
    set(unpacked ${PROJECT_BINARY_DIR}/imgui-backends/${name})
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/imgui-backends)
    execute_process(COMMAND gzip -dc ${IMGUI_BACKENDS_DIR}/${name}.gz
                    OUTPUT_FILE ${unpacked} RESULT_VARIABLE gunzip_status)
    if(NOT gunzip_status EQUAL 0)
      message(FATAL_ERROR "cannot unpack ${IMGUI_BACKENDS_DIR}/${name}.gz")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${IMGUI_BACKENDS_DIR}/${name}.gz)
    list(APPEND IMGUI_BACKEND_SOURCES ${unpacked})
  else()
    message(FATAL_ERROR "ImGui backend ${name} not found in ${IMGUI_BACKENDS_DIR} (package libimgui-dev)")
  endif()
endforeach()

# Third-party code: built without the project's warning flags, and its headers
# are system headers for the project's own code.
add_library(imgui-backends STATIC ${IMGUI_BACKEND_SOURCES})
target_include_directories(imgui-backends SYSTEM PUBLIC ${IMGUI_INCLUDE_DIRS} ${IMGUI_BACKEND_INCLUDE_DIR})
target_link_libraries(imgui-backends PUBLIC PkgConfig::IMGUI PkgConfig::GLFW OpenGL::GL ${CMAKE_DL_LIBS})
if(LICENSE_SERVER_SANITIZE)
  # The 1.86 OpenGL loader fills 54 function pointers through a 53-element
  # array that shares a union with a 54-member struct: the storage is there,
  # but the bounds check would stop every sanitized GUI run.
  target_compile_options(imgui-backends PRIVATE -fno-sanitize=bounds)
endif()

# ---- the built-in logo ----------------------------------------------------
set(LICENSE_SERVER_LOGO ${PROJECT_SOURCE_DIR}/license-server/src/gui/logo.png)
set(LICENSE_SERVER_LOGO_CPP ${PROJECT_BINARY_DIR}/generated/gui_logo_data.cpp)
add_custom_command(
  OUTPUT ${LICENSE_SERVER_LOGO_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${LICENSE_SERVER_LOGO} -DOUTPUT=${LICENSE_SERVER_LOGO_CPP}
          -DNAMESPACE=license_server::gui -DFUNCTION=logo_png
          -P ${PROJECT_SOURCE_DIR}/cmake/embed-file.cmake
  DEPENDS ${LICENSE_SERVER_LOGO} ${PROJECT_SOURCE_DIR}/cmake/embed-file.cmake
  COMMENT "Embedding the logo"
  VERBATIM)

# ---- the GUI library --------------------------------------------------------
file(GLOB LICENSE_SERVER_GUI_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/license-server/src/gui/*.cpp)
add_library(license-server-gui STATIC ${LICENSE_SERVER_GUI_SOURCES} ${LICENSE_SERVER_LOGO_CPP})
target_include_directories(license-server-gui SYSTEM PRIVATE ${STB_INCLUDE_DIR} ${GTK3_INCLUDE_DIRS})
target_link_libraries(license-server-gui
  PUBLIC license-server-lib
  PUBLIC imgui-backends
  PRIVATE PkgConfig::GTK3 PkgConfig::STB PkgConfig::FONTCONFIG Threads::Threads)
license_server_warnings(license-server-gui)

# The window as an executable of its own: `license-server gui` replaces its
# process with this one, so the headless executable links no GUI library. It
# takes the same command line and runs the window in-process.
# (The target is license-server-gui-exe: license-server-gui is the library.)
add_executable(license-server-gui-exe ${PROJECT_SOURCE_DIR}/license-server/src/gui_main.cpp
               $<TARGET_OBJECTS:license-vendor-keys>)
set_target_properties(license-server-gui-exe PROPERTIES OUTPUT_NAME license-server-gui)
target_link_libraries(license-server-gui-exe PRIVATE license-server-gui)
license_server_warnings(license-server-gui-exe)
