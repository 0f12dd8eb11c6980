// Finding and starting the GUI executable. The window lives in an executable
// of its own (license-server-gui, in the license-server-gui package), so the
// license-server executable links no GUI library: `gui` replaces the process
// with the GUI executable, same arguments, same environment, same process id.
#pragma once

#include "license_core/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace license_server::gui_launch {

inline constexpr const char* GUI_EXECUTABLE = "license-server-gui";
inline constexpr const char* NOT_INSTALLED = "GUI not installed: install the license-server-gui package";

// Where the GUI executable is looked for, in order, for the executable at
// `self`: the install's library directory (found from the executable's own
// directory, so a relocated install works), then beside it (a build tree).
std::vector<std::filesystem::path> candidates(const std::filesystem::path& self);

// The first candidate that is an executable regular file.
std::optional<std::filesystem::path> find_gui(const std::filesystem::path& self);

// Replaces this process with the GUI executable found for /proc/self/exe,
// handing it `argv` (argv[0] becomes its path). Returns only on failure:
// NOT_INSTALLED when there is none, else the reason it could not be started.
license_core::ErrorChain exec_gui(const std::vector<std::string>& argv);

}  // namespace license_server::gui_launch
